/*
 * Finds the llama.cpp environments under a root folder and turns each into a LlamaInstallation for
 * JSON output. scan_official_installations looks for the official environment in a few candidate
 * folders and settles any interrupted runtime swap. When needed, it moves an older version-named
 * folder into the runtime folder, then reads version and build details from the manifest pair.
 * list_all_installations puts that result first, then walks the sibling folders in
 * listing_order_less order and keeps those whose manifest names the llama.cpp engine and whose
 * runtime holds a server executable. Folders that fail a check are skipped silently; only an
 * unreadable directory, an official path that is not a folder or a failed migration produce
 * errors.
 */
#include "engines/listing.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "engines/discovery.hpp"
#include "engines/layout.hpp"
#include "engines/leftovers.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

// Both helpers pass an error_code, so a missing or inaccessible path yields false instead of
// throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// version.txt as text; nullopt when missing, unreadable, not UTF-8 or empty.
std::optional<std::string> read_version_file(const fs::path& folder) {
  auto bytes = read_file_bytes(folder / kVersionFile);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string v = read_version_text(*bytes);
  if (v.empty()) return std::nullopt;
  return v;
}

// Picks the legacy folder to promote to the runtime folder: a visible subfolder that has a
// manifest file and a server executable. It returns nullopt with error set when the folder cannot
// be listed, and nullopt with error left empty when nothing qualifies; the caller tells the two
// cases apart this way.
std::optional<fs::path> migrate_legacy(const fs::path& env, const PlatformRules& rules, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> kept;
  fs::directory_iterator it(env, ec);
  if (ec) {
    error = fmt::format("读取环境目录失败：{}", error_text(ec));
    return std::nullopt;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      error = fmt::format("读取环境目录失败：{}", error_text(ec));
      return std::nullopt;
    }
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!is_folder(p) || !is_file(p / kManifestFile)) continue;
    if (!find_llama_server(p, rules)) continue;
    kept.push_back(p);
  }
  if (kept.empty()) return std::nullopt;
  // Component by component, by bytes (so b99 sorts after b100, as older versions did).
  auto greatest = *std::max_element(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  return greatest;
}

}  // namespace

// Example: "_b" against "a" folds to "_B" and "A", and since '_' is 0x5F and 'A' is 0x41, "a"
// comes first, although a raw byte compare would put "_b" first. Names that are equal after
// folding, such as "ABC" and "abc", fall back to the raw compare so the order stays total, and
// "ABC" sorts first.
bool listing_order_less(std::string_view a, std::string_view b) {
  // Folded to upper case as NTFS does, so "_" sorts after the letters; char_traits<char>
  // compares as unsigned bytes, like memcmp.
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  };
  std::string fa = upper(a), fb = upper(b);
  if (fa != fb) return fa < fb;
  return a < b;
}

// Only '/' counts as a separator. Example: "a/b//" loses its trailing slashes and yields "b"; a
// name without a slash is returned whole; a lone "/" is kept by the size guard and then yields the
// empty text after it.
std::string last_component(std::string_view path_text) {
  while (path_text.size() > 1 && path_text.back() == '/') path_text.remove_suffix(1);
  auto slash = path_text.rfind('/');
  return std::string(slash == std::string_view::npos ? path_text : path_text.substr(slash + 1));
}

ordered_json to_json(const LlamaInstallation& i) {
  ordered_json j;
  j["id"] = i.id;
  j["name"] = i.name;
  j["description"] = i.description;
  j["version"] = i.version;
  j["variant"] = i.variant;
  j["path"] = i.path;
  j["executable"] = i.executable;
  j["installed_at"] = i.installed_at;
  j["asset"] = i.asset;
  return j;
}

ordered_json to_json(const std::vector<LlamaInstallation>& items) {
  ordered_json a = ordered_json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

std::expected<std::vector<LlamaInstallation>, std::string> scan_official_installations(std::string_view root_text,
                                                                                       const PlatformRules& rules) {
  std::string trimmed(text::trim_unicode(root_text));
  if (trimmed.empty()) return std::vector<LlamaInstallation>{};
  fs::path root(trimmed);
  // When the root itself names the official folder, compared case-insensitively, the root is the
  // environment. Otherwise the environment is looked for directly below the root, below an
  // Environments folder, or in the root itself if the root holds a runtime folder.
  bool root_is_official = ascii_iequals(last_component(trimmed), kOfficialFolder);

  std::vector<fs::path> candidates;
  if (root_is_official) {
    candidates = {root};
  } else {
    candidates = {root / kOfficialFolder, root / "Environments" / kOfficialFolder};
    if (is_folder(root / kRuntimeFolder)) candidates.push_back(root);
  }
  // The first candidate that holds a runtime folder wins; if none does, the default is kept so
  // that a legacy layout there can still be migrated below.
  fs::path env = root_is_official ? root : root / kOfficialFolder;
  for (const auto& c : candidates) {
    if (is_folder(c) && is_folder(c / kRuntimeFolder)) {
      env = c;
      break;
    }
  }

  std::error_code ec;
  // A missing environment gives an empty list, not an error; only an existing path that is not a
  // folder is reported.
  if (!fs::exists(env, ec)) return std::vector<LlamaInstallation>{};
  if (!is_folder(env)) return std::unexpected(fmt::format("llama.cpp 环境路径不是目录：{}", text::path_text(env)));

  // A swap whose process ended is finished or undone before anything is read.
  settle_environment(real_file_ops(), env, rules);
  fs::path runtime = env / kRuntimeFolder;
  if (!is_folder(runtime)) {
    std::string error;
    auto legacy = migrate_legacy(env, rules, error);
    if (!error.empty()) return std::unexpected(error);
    // The chosen legacy folder is renamed into the runtime folder, so its files are moved rather
    // than copied; a failed rename reports errno.
    if (legacy) {
      if (::rename(legacy->c_str(), runtime.c_str()) != 0) {
        return std::unexpected(fmt::format("迁移旧版 llama.cpp 环境失败：{}", error_text(errno)));
      }
    }
  }
  if (!is_folder(runtime)) return std::vector<LlamaInstallation>{};
  auto server = find_llama_server(runtime, rules);
  if (!server) return std::vector<LlamaInstallation>{};

  // A manifest that exists only inside the runtime is copied up to the environment folder; a
  // failed copy is ignored and the scan goes on with whatever it can read.
  if (!is_file(env / kManifestFile) && is_file(runtime / kManifestFile)) {
    fs::copy_file(runtime / kManifestFile, env / kManifestFile, ec);
  }
  // The runtime's own pair when it has one: it arrived with the build, while the folder's copy
  // may still be the previous build's when a run is at work on the folder.
  const fs::path described = description_folder(env);
  json manifest = read_manifest_object(described);

  std::string version;
  if (auto v = read_version_file(described)) {
    version = *v;
  } else if (auto m = manifest_text(manifest, "version")) {
    version = *m;
  } else {
    version = "unknown";
  }
  // version.txt is written back only when a version was found and nothing exists at that path.
  // symlink_status makes a dangling link count as present, so nothing is written through it. A
  // failed write is ignored.
  if (version != "unknown" && !fs::exists(fs::symlink_status(env / kVersionFile, ec))) {
    (void)write_text_file(env / kVersionFile, version + "\n");
  }

  LlamaInstallation item;
  item.id = std::string(kOfficialFolder);
  item.name = "官方 llama.cpp";
  item.description = "通用 GGUF 模型推理引擎";
  item.version = version;
  item.variant = manifest_text(manifest, "variant").value_or("未知构建");
  item.path = text::path_text(env);
  item.executable = text::path_text(*server);
  item.installed_at = manifest_text(manifest, "installed_at").value_or("");
  item.asset = manifest_text(manifest, "asset").value_or("");
  return std::vector<LlamaInstallation>{item};
}

std::expected<std::vector<LlamaInstallation>, std::string> list_all_installations(std::string_view root_text,
                                                                                  const PlatformRules& rules) {
  auto official = scan_official_installations(root_text, rules);
  if (!official) return official;
  std::vector<LlamaInstallation> result = std::move(*official);

  std::string trimmed(text::trim_unicode(root_text));
  fs::path root(trimmed);
  fs::path scan;
  // Example: a root written as a/b/X/, with X the official folder name, normalizes to a path with
  // an empty filename. One parent_path drops the trailing separator and a second reaches a/b, the
  // folder that holds the official environment and its siblings. An Environments subfolder is
  // scanned only when the official folder is not directly under the root.
  if (ascii_iequals(last_component(trimmed), kOfficialFolder)) {
    fs::path parent = fs::path(trimmed).lexically_normal();
    if (!parent.has_filename()) parent = parent.parent_path();
    parent = parent.parent_path();
    scan = parent.empty() ? root : parent;
  } else if (is_folder(root / "Environments") && !fs::exists(root / kOfficialFolder)) {
    scan = root / "Environments";
  } else {
    scan = root;
  }
  // An empty root or a missing scan folder still returns the official result rather than an error.
  if (trimmed.empty() || !is_folder(scan)) return result;

  std::error_code ec;
  fs::directory_iterator it(scan, ec);
  if (ec) return std::unexpected(fmt::format("读取环境目录失败：{}：{}", text::path_text(scan), error_text(ec)));
  std::vector<fs::path> folders;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("读取环境目录失败：{}：{}", text::path_text(scan), error_text(ec)));
    folders.push_back(it->path());
  }
  // The system's listing order is no order at all on most Linux file systems: the cards would
  // move between calls and a duplicate id would pick its folder at random.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return listing_order_less(a.filename().native(), b.filename().native());
  });
  std::vector<LlamaInstallation> others;
  for (const fs::path& folder : folders) {
    std::string name = folder.filename().string();
    // The official folder is already in the result, and folders whose names mark them as being
    // deleted are left out. Each remaining folder has any unfinished swap settled before its
    // manifest is read.
    if (!is_folder(folder) || ascii_iequals(name, kOfficialFolder) || is_deleting_name(name)) continue;
    settle_environment(real_file_ops(), folder, rules);
    if (!is_file(folder / kManifestFile)) continue;
    auto bytes = read_file_bytes(folder / kManifestFile);
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    json manifest;
    try {
      manifest = parse_manifest_text(*bytes);
    } catch (const std::exception&) {
      continue;
    }
    auto engine = manifest_text(manifest, "engine");
    // The engine check uses the folder's own manifest. Only after it passes is the manifest
    // replaced by the one in the description folder, which then supplies every value read below.
    if (!manifest.is_object() || !engine || !ascii_iequals(*engine, kEngineName)) continue;
    const fs::path described = description_folder(folder);
    if (described != folder) manifest = read_manifest_object(described);

    std::string id;
    // The id comes from environment_id, or else from the folder name when that is valid UTF-8. An
    // empty id, or one equal to the official folder's name, is dropped so the official entry keeps
    // its id.
    if (auto m = manifest_text(manifest, "environment_id")) {
      id = *m;
    } else if (text::is_valid_utf8(name)) {
      id = name;
    }
    if (id.empty() || ascii_iequals(id, kOfficialFolder)) continue;
    auto server = find_llama_server(folder / kRuntimeFolder, rules);
    if (!server) continue;
    // Of two folders that claim one id, the first in listing order keeps it.
    if (std::any_of(others.begin(), others.end(), [&](const LlamaInstallation& i) { return ascii_iequals(i.id, id); })) {
      continue;
    }

    LlamaInstallation item;
    item.id = id;
    item.name = manifest_text(manifest, "name").value_or(id);
    item.description = manifest_text(manifest, "description").value_or("");
    // Version order: version.txt in the description folder, then the manifest's version, then
    // "unknown".
    if (auto v = read_version_file(described)) {
      item.version = *v;
    } else {
      item.version = manifest_text(manifest, "version").value_or("unknown");
    }
    item.variant = manifest_text(manifest, "variant").value_or("专属构建");
    item.path = text::path_text(folder);
    item.executable = text::path_text(*server);
    item.installed_at = manifest_text(manifest, "installed_at").value_or("");
    item.asset = manifest_text(manifest, "asset").value_or("");
    others.push_back(std::move(item));
  }
  for (auto& o : others) result.push_back(std::move(o));
  return result;
}

}  // namespace kembry::engines
