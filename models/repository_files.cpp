/*
 * Builds Hugging Face and ModelScope repository addresses and reads their file listings.
 * validate_repository_request checks a request first; address_with_segments then builds every
 * info, tree, file-list and download URL on a configurable base. Platform-specific readers turn
 * listed elements into ListedEntry values, skipping folders. next_page_address follows a Link
 * header's next page only within one origin. File ids come from a SipHash-1-3 of the path, and the
 * list helpers sort, total and serialize files.
 */
#include "models/repository_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "models/address_rules.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace {

// Rotates left by b bits. The only values passed are 13, 16, 17, 21 and 32, so neither shift
// reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::string trimmed_text(std::string_view text) { return std::string(text::trim_unicode(text)); }

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// `first` when present, else `second`.
const json* member_or(const json& object, const char* first, const char* second) {
  if (auto* v = member(object, first)) return v;
  return member(object, second);
}

std::optional<std::uint64_t> json_u64(const json* value) {
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

// Follows SipHash-1-3. Each full 8-byte little-endian block is mixed in with one round, then a
// final word of leftover bytes plus a length byte, then three finalization rounds.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // whole is n rounded down to a multiple of 8. For 13 bytes it is 8: one full block, with 5 bytes
  // left for the final word.
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // Only n modulo 256 goes into the final word's top byte, so lengths 1 and 257 contribute the
  // same value; for n = 13 that byte is 0x0d.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; b < n % 8; ++b) last |= static_cast<std::uint64_t>(p[whole + b]) << (8 * b);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string repository_file_id(std::string_view path) {
  std::string bytes(path);
  // The id hashes the path plus one extra 0xFF byte and prints the result as 16 lower-case hex
  // digits with leading zeros. Equal paths therefore get equal ids under the same keys.
  bytes += static_cast<char>(0xFF);
  return fmt::format("f-{:016x}", siphash13(bytes));
}

void sort_repository_files(std::vector<RepositoryFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const RepositoryFile& a, const RepositoryFile& b) { return a.path < b.path; });
}

std::uint64_t total_size_bytes(const std::vector<RepositoryFile>& files) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  // The sum saturates instead of wrapping: with total at max−5, a 10-byte file sets it to max, and
  // it stays there.
  for (const auto& f : files) total = f.size_bytes > kMax - total ? kMax : total + f.size_bytes;
  return total;
}

json repository_file_json(const RepositoryFile& f) {
  json out = json::object();
  out["id"] = f.id;
  out["path"] = f.path;
  out["size_bytes"] = f.size_bytes;
  out["sha256"] = f.sha256 ? json(*f.sha256) : json(nullptr);
  out["url"] = f.url;
  out["status"] = f.status ? json(*f.status) : json(nullptr);
  out["local_path"] = f.local_path ? json(*f.local_path) : json(nullptr);
  return out;
}

json serialize_repository_files(const std::vector<RepositoryFile>& files) {
  json out = json::array();
  for (const auto& f : files) out.push_back(repository_file_json(f));
  return out;
}

std::expected<RepositoryRequest, std::string> validate_repository_request(std::string_view platform,
                                                                          std::string_view repository,
                                                                          std::string_view revision) {
  if (platform != kHuggingFace && platform != kModelScope) {
    return std::unexpected(std::string("不支持的模型仓库平台"));
  }
  const std::string bad_name = "仓库名称格式无效，应为作者/模型名称";
  auto slash = repository.find('/');
  // Exactly one slash is accepted: "a/b" splits into owner "a" and name "b", while "ab" and
  // "a/b/c" are refused.
  if (slash == std::string_view::npos || repository.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(bad_name);
  }
  auto owner = repository.substr(0, slash);
  auto name = repository.substr(slash + 1);
  for (auto piece : {owner, name}) {
    // An empty owner or name ("/b", "a/"), or one containing "..", is refused. Other characters
    // are left to the later path-segment encoding.
    if (piece.empty() || piece.find("..") != std::string_view::npos) return std::unexpected(bad_name);
  }
  RepositoryRequest r;
  r.platform = std::string(platform);
  r.repository = std::string(repository);
  r.owner = std::string(owner);
  r.name = std::string(name);
  r.revision = trimmed_text(revision);
  if (r.revision.empty()) r.revision = platform == kHuggingFace ? "main" : "master";
  return r;
}

std::expected<std::string, std::string> address_with_segments(std::string_view base,
                                                              const std::vector<std::string>& segments,
                                                              const std::vector<std::pair<std::string, std::string>>& query,
                                                              std::string_view base_error) {
  // The base's own query and fragment are discarded. The query is replaced by the form-encoded
  // pairs, or dropped when none are given.
  auto address = platform::parse_web_url(base);
  if (!address) return std::unexpected(address.error());
  if (!address->has_authority) return std::unexpected(std::string(base_error));
  std::string path = address->path;
  if (path.ends_with('/')) path.pop_back();
  for (const auto& s : segments) path += "/" + platform::encode_path_segment(s);
  address->path = path;
  address->query = query.empty() ? std::nullopt : std::optional(platform::form_encode(query));
  address->fragment.reset();
  return address->text();
}

std::expected<std::string, std::string> build_repository_file_url(const RepositoryBases& bases,
                                                                  std::string_view platform,
                                                                  std::string_view repository,
                                                                  std::string_view revision, std::string_view path) {
  auto slash = repository.find('/');
  std::string owner(repository.substr(0, slash));
  std::string name(slash == std::string_view::npos ? std::string_view() : repository.substr(slash + 1));
  if (platform == kHuggingFace) {
    std::vector<std::string> segments = {owner, name, "resolve", std::string(revision)};
    std::string_view rest = path;
    // The file path is split at every "/" and each piece becomes its own encoded segment, so the
    // separators survive. For example, "sub/m.gguf" at revision "main" gives
    // …/owner/name/resolve/main/sub/m.gguf?download=true.
    for (;;) {
      auto s = rest.find('/');
      segments.emplace_back(rest.substr(0, s));
      if (s == std::string_view::npos) break;
      rest.remove_prefix(s + 1);
    }
    return address_with_segments(bases.huggingface, segments, {{"download", "true"}}, "无法构造 Hugging Face 下载地址");
  }
  if (platform == kModelScope) {
    // ModelScope instead takes the whole file path as the FilePath query value, where form_encode
    // handles its slashes along with the rest.
    return address_with_segments(bases.modelscope, {"api", "v1", "models", owner, name, "repo"},
                                 {{"Revision", std::string(revision)}, {"FilePath", std::string(path)}},
                                 "无法构造 ModelScope 下载地址");
  }
  return std::unexpected(std::string("不支持的模型仓库平台"));
}

std::expected<std::string, std::string> hugging_face_info_url(const RepositoryBases& bases, const RepositoryRequest& r) {
  return address_with_segments(bases.huggingface, {"api", "models", r.owner, r.name}, {{"revision", r.revision}},
                               "无法构造 Hugging Face 仓库信息地址");
}

std::expected<std::string, std::string> hugging_face_tree_url(const RepositoryBases& bases, const RepositoryRequest& r) {
  return address_with_segments(bases.huggingface, {"api", "models", r.owner, r.name, "tree", r.revision},
                               {{"recursive", "true"}, {"expand", "true"}}, "无法构造 Hugging Face API 地址");
}

std::expected<std::string, std::string> modelscope_files_url(const RepositoryBases& bases, const RepositoryRequest& r) {
  // Owner and name go in as path segments: raw "?", "#" or "%" would change the request.
  return address_with_segments(bases.modelscope, {"api", "v1", "models", r.owner, r.name, "repo", "files"},
                               {{"Revision", r.revision}, {"Recursive", "True"}}, "无法构造 ModelScope 文件清单地址");
}

std::optional<ListedEntry> read_hugging_face_entry(const json& element) {
  if (!element.is_object()) return std::nullopt;
  // Elements typed "directory" are skipped, as is any element without a non-empty string path.
  // Every other type counts as a file.
  if (auto* type = member(element, "type"); type && type->is_string() && *type == "directory") return std::nullopt;
  auto* path = member(element, "path");
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
  ListedEntry entry;
  entry.path = path->get<std::string>();
  const json* lfs = member(element, "lfs");
  if (lfs && !lfs->is_object()) lfs = nullptr;
  // The LFS size wins when it is an unsigned number. Otherwise the top-level size is used, or 0
  // when neither is one.
  if (auto size = lfs ? json_u64(member(*lfs, "size")) : std::nullopt) {
    entry.size_bytes = *size;
  } else {
    entry.size_bytes = json_u64(member(element, "size")).value_or(0);
  }
  if (auto* oid = lfs ? member(*lfs, "oid") : nullptr; oid && oid->is_string()) {
    std::string_view digest = oid->get_ref<const std::string&>();
    while (digest.starts_with("sha256:")) digest.remove_prefix(7);
    entry.sha256 = std::string(digest);
  }
  return entry;
}

std::optional<ListedEntry> read_modelscope_entry(const json& element) {
  if (!element.is_object()) return std::nullopt;
  if (auto* type = member_or(element, "Type", "type"); type && type->is_string() && *type == "tree") return std::nullopt;
  const json* path = nullptr;
  for (const char* key : {"Path", "path", "Name", "name"}) {
    // The first key present wins even when its value is not a string; in that case the element is
    // dropped without trying the later keys.
    if ((path = member(element, key))) break;
  }
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
  ListedEntry entry;
  entry.path = path->get<std::string>();
  if (auto* size = member_or(element, "Size", "size")) {
    if (size->is_number_unsigned()) {
      entry.size_bytes = size->get<std::uint64_t>();
    } else if (size->is_string()) {
      // A size given as decimal text is parsed, and text that does not parse gives 0. Other kinds,
      // such as a negative or fractional number, leave size_bytes unchanged.
      entry.size_bytes = parse_u64_decimal(size->get_ref<const std::string&>()).value_or(0);
    }
  }
  if (auto* sha = member_or(element, "Sha256", "sha256"); sha && sha->is_string()) entry.sha256 = sha->get<std::string>();
  return entry;
}

const json* modelscope_file_array(const json& root) {
  // The keys are paired: Data.Files or data.files, and the first pair giving an object holding an
  // array wins. Mixed case such as Data.files is never tried.
  for (auto [outer, inner] : {std::pair{"Data", "Files"}, std::pair{"data", "files"}}) {
    auto* data = member(root, outer);
    if (!data || !data->is_object()) continue;
    auto* files = member(*data, inner);
    if (files && files->is_array()) return files;
  }
  return nullptr;
}

std::optional<std::string> pinned_revision(const json& info) {
  auto* sha = member(info, "sha");
  if (sha && sha->is_string() && !sha->get_ref<const std::string&>().empty()) return sha->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> next_page_address(std::optional<std::string_view> link_header,
                                             std::string_view allowed_origin) {
  if (!link_header || !is_visible_header_text(*link_header)) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view rest = *link_header;
  for (;;) {
    // Links are separated at commas and each is split at semicolons. Its first part is the target,
    // and the remaining parts are parameters.
    auto comma = rest.find(',');
    auto link = rest.substr(0, comma);
    std::string_view target;
    bool next = false;
    bool first = true;
    std::string_view parts = link;
    for (;;) {
      auto semi = parts.find(';');
      auto part = trim(parts.substr(0, semi));
      if (first) {
        target = part;
        first = false;
      } else {
        auto unquoted = part;
        while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
        while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
        // Both rel="next" and rel=next mark the next link, and quotes around the whole part are
        // stripped too. A rel with several values, such as "next last", does not match.
        if (part == "rel=\"next\"" || unquoted == "rel=next") next = true;
      }
      if (semi == std::string_view::npos) break;
      parts.remove_prefix(semi + 1);
    }
    if (next && target.size() >= 2 && target.front() == '<' && target.back() == '>') {
      if (auto address = platform::parse_web_url(target.substr(1, target.size() - 2));
          address && address->scheme == "https" && address->has_authority && address->origin() == allowed_origin) {
        return address->text();
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace kembry::models
