/*
 * Reads and writes the environment library, with strict rules layered on a general JSON reader.
 * parse_environment_library runs the reader while DuplicateGuard watches every key. It then checks
 * the top level and each entry by hand, building error text that names the position and the kind
 * of value found. Top-level members it does not know are kept in others and written back after the
 * known ones. The cache is written through a private mkstemp temporary, flushed and renamed into
 * place, and it is read back through the same parser.
 */
#include "engines/library.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <set>

#include "engines/layout.hpp"
#include "engines/platform_rules.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

// Thrown by DuplicateGuard to abandon the read at the first repeated known key;
// parse_environment_library turns it into its own message.
struct DuplicateMember {
  std::string key;
};

// The JSON reader keeps the last of two equal members silently; this observer sees every key first.
class DuplicateGuard final : public JsonReadObserver {
 public:
  void container_start(bool object) override { push(object); }
  void container_end() override {
    // The empty check keeps an unbalanced end from popping an empty stack.
    if (!frames_.empty()) frames_.pop_back();
  }
  void key(const std::string& key) override {
    auto& top = frames_.back();
    // Only known keys are tracked: two "name" members in one entry throw, while two unknown
    // "extra" members are left to the reader, which keeps the last.
    if (is_known(top.role, key) && !top.keys.insert(key).second) throw DuplicateMember{key};
    // Remembered so that push can tell whether the next container opened is the value of
    // "environments".
    top.last_key = key;
  }

 private:
  enum class Role { root, environments, entry, other };
  struct Frame {
    Role role;
    bool object;
    std::set<std::string> keys;
    std::string last_key;
  };

  // A frame's role depends on its parent and the parent's last key, so only the exact path root →
  // environments array → entry object gets checked roles.
  void push(bool object) {
    Role role = Role::other;
    if (frames_.empty()) {
      role = object ? Role::root : Role::other;
    } else {
      const Frame& parent = frames_.back();
      // {"environments":[{...}]} gives the roles root, environments and entry; an object under
      // "environments", or an array nested deeper, stays other.
      if (parent.role == Role::root && parent.object && !object && parent.last_key == "environments") {
        role = Role::environments;
      } else if (parent.role == Role::environments && object) {
        role = Role::entry;
      }
    }
    frames_.push_back({role, object, {}, {}});
  }

  static bool is_known(Role role, const std::string& key) {
    if (role == Role::root) return key == "official_cloud_download_url" || key == "environments";
    if (role == Role::entry) {
      return key == "release_url" || key == "name" || key == "folder_name" || key == "description" ||
             key == "cloud_download_url";
    }
    return false;
  }

  std::vector<Frame> frames_;
};

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump adds the JSON quotes, so the string x is shown as string "x".
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

std::expected<std::string, std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing member reads as an empty string, not an error; null is not a string, so it gives an
  // invalid-type error.
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<SpecialEnvironmentConfig, std::string> read_entry(const json& v, std::size_t index) {
  auto at = [&](const std::string& e) { return fmt::format("environments[{}]: {}", index, e); };
  if (!v.is_object()) return std::unexpected(at(invalid_type(v, "struct SpecialEnvironmentConfig")));
  // Required members are checked in this order before any type check, so an entry missing both
  // name and folder_name reports name.
  for (const char* key : {"release_url", "name", "folder_name"}) {
    if (!v.contains(key)) return std::unexpected(at(fmt::format("missing field `{}`", key)));
  }
  SpecialEnvironmentConfig c;
  std::pair<const char*, std::string*> fields[] = {{"release_url", &c.release_url},
                                                   {"name", &c.name},
                                                   {"folder_name", &c.folder_name},
                                                   {"description", &c.description},
                                                   {"cloud_download_url", &c.cloud_download_url}};
  // The first member of the wrong type ends the read, with a message such as "environments[2]:
  // invalid type: null, expected a string".
  for (auto [key, out] : fields) {
    auto text = optional_text(v, key);
    if (!text) return std::unexpected(at(text.error()));
    *out = std::move(*text);
  }
  return c;
}

// Goes through text to turn the unordered value into an ordered one.
ordered_json to_ordered(const json& v) { return read_ordered_json(v.dump()); }

}  // namespace

std::expected<SpecialEnvironmentLibrary, std::string> parse_environment_library(std::string_view text) {
  // A UTF-8 byte-order mark is refused with a fixed message before the reader runs.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  json doc;
  try {
    DuplicateGuard guard;
    doc = read_json(text, &guard);
  } catch (const DuplicateMember& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const std::exception& e) {
    return std::unexpected(json_error_text(e));
  }
  // A top-level array or scalar is refused, and the message names the kind found.
  if (!doc.is_object()) return std::unexpected(invalid_type(doc, "struct SpecialEnvironmentLibrary"));
  SpecialEnvironmentLibrary lib;
  auto official = optional_text(doc, "official_cloud_download_url");
  if (!official) return std::unexpected(official.error());
  lib.official_cloud_download_url = std::move(*official);
  if (auto it = doc.find("environments"); it != doc.end()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto entry = read_entry((*it)[i], i);
      if (!entry) return std::unexpected(entry.error());
      lib.environments.push_back(std::move(*entry));
    }
  }
  // Every top-level key except the two known ones is kept with its value; unknown members inside
  // entries are lost, because read_entry copies only five.
  for (auto& [key, value] : doc.items()) {
    if (key != "official_cloud_download_url" && key != "environments") lib.others[key] = value;
  }
  return lib;
}

ordered_json to_ordered_json(const SpecialEnvironmentLibrary& lib) {
  ordered_json o;
  o["official_cloud_download_url"] = lib.official_cloud_download_url;
  ordered_json entries = ordered_json::array();
  for (const auto& e : lib.environments) {
    ordered_json item;
    item["release_url"] = e.release_url;
    item["name"] = e.name;
    item["folder_name"] = e.folder_name;
    item["description"] = e.description;
    item["cloud_download_url"] = e.cloud_download_url;
    entries.push_back(std::move(item));
  }
  o["environments"] = std::move(entries);
  // The others follow the two known members, which a parsed library never holds in others, so they
  // are not written twice.
  for (auto& [key, value] : lib.others.items()) o[key] = to_ordered(value);
  return o;
}

std::string serialize_library_cache(const SpecialEnvironmentLibrary& lib) { return to_pretty_json(to_ordered_json(lib)); }

std::expected<SpecialEnvironmentLibrary, std::string> read_environment_library_cache(const fs::path& root) {
  auto bytes = read_file_bytes(root / kLibraryCacheFile);
  // The message carries the system error text of the failed read.
  if (!bytes) return std::unexpected(fmt::format("读取本地环境库缓存失败：{}", error_text(bytes.error())));
  auto lib = parse_environment_library(*bytes);
  if (!lib) return std::unexpected(fmt::format("本地环境库缓存格式无效：{}", lib.error()));
  return lib;
}

std::expected<void, std::string> write_environment_library_cache(FileOps& ops, const fs::path& root,
                                                                 const std::string& content) {
  // mkstemp fills in the XXXXXX and creates the file, so concurrent writers each get their own
  // temporary; placing it in the root keeps the later rename within one directory.
  std::string tmpl = (root / (std::string(kLibraryCacheFile) + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(fmt::format("写入环境库缓存失败：{}", error_text(errno)));
  ::close(fd);
  fs::path tmp(tmpl);
  // Every failure after the temporary exists removes it, so failed writes leave no stray file.
  auto discard = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  if (auto e = ops.write_file(tmp, content)) {
    discard();
    return std::unexpected(fmt::format("写入环境库缓存失败：{}", error_text(e)));
  }
  // The file is reopened to fsync its bytes before the rename; when the open fails, the flush is
  // skipped and the write goes on.
  fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int rc = ::fsync(fd);
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      discard();
      return std::unexpected(fmt::format("写入环境库缓存失败：{}", error_text(err)));
    }
  }
  // The rename replaces the cache in one step; on failure the temporary is removed and the old
  // cache stays as it was.
  if (auto e = ops.rename(tmp, root / kLibraryCacheFile)) {
    discard();
    return std::unexpected(fmt::format("替换本地环境库缓存失败：{}", error_text(e)));
  }
  return {};
}

bool is_reserved_folder_name(std::string_view name) {
  // The name is lowercased first, so "LLAMA.CPP" and "Custom-x" are reserved too, as are ".hidden"
  // and a bare "custom-".
  std::string lower = ascii_lower(name);
  return lower == kOfficialFolder || lower == kTransformersFolder || lower.starts_with(kCustomPrefix) ||
         lower == kLibraryCacheFile || lower.starts_with(".");
}

std::expected<std::string, std::string> validate_special_folder_name(std::string_view name) {
  // Checks run on the trimmed name, and the trimmed form is what the caller receives.
  std::string trimmed(text::trim_unicode(name));
  auto refused = [] { return std::unexpected(std::string(kFolderNameRefused)); };
  // An empty name has to be refused here because the character loop would pass it; "." and ".."
  // would also fall under the leading-dot rule below.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return refused();
  for (char c : trimmed) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return refused();
  }
  if (is_reserved_folder_name(trimmed)) return refused();
  return trimmed;
}

std::string https_link_or_empty(std::string_view url) {
  auto parsed = platform::parse_web_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->has_authority || parsed->host.empty()) return {};
  // The text is rebuilt from the parsed parts, so it may differ from the input.
  return parsed->text();
}

}  // namespace kembry::engines
