#include "models/resource_layout.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "models/file_ops.hpp"
#include "platform/json_text.hpp"
#include "core/names.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_names.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

// Components between separators, empty ones dropped.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A repository path inside a Transformers model folder. Drive, UNC and verbatim prefixes are
// text rules, so a stored path means the same on every platform. A trailing separator would
// name the folder "config" for "config/", which the download would then report as the file.
bool is_valid_repository_path(std::string_view path) {
  if (path.empty() || is_separator(path.front()) || is_separator(path.back()) || has_drive_prefix(path)) return false;
  auto parts = split_components(path);
  if (parts.empty()) return false;
  for (auto part : parts) {
    if (!is_storable_name(part)) return false;
  }
  return true;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// One map writer at a time, across threads and processes: maps are tiny and rarely written, and
// an import on one thread (or in one process) and a deletion on another must not lose each
// other's change. The file lock lives beside the map; where it cannot be taken (no folder yet,
// read-only) the write that follows fails on its own.
struct MapWriters {
  std::unique_lock<std::mutex> threads;
  platform::FileLock processes;
};

MapWriters lock_map_writers(const fs::path& map_path) {
  static std::mutex mutex;
  MapWriters held{std::unique_lock(mutex), {}};
  if (auto locked = platform::FileLock::acquire(map_path.parent_path() / ".resource-map.lock", platform::LockWait::block)) {
    held.processes = std::move(locked->second);
    held.processes.remove_when_done();
  }
  return held;
}

std::optional<json> read_map(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  try {
    return read_json(*bytes);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

constexpr std::string_view kTemporaryMark = ".kembry-tmp-";

// The part of a temporary name before the mark: the name, cut short when the mark, a pid and a
// counter (ten digits each at most) would not fit after it. The same for every pid, so a sweep
// can find the temporaries made beside one name.
std::string temporary_base(std::string_view name) { return platform::fit_name(name, kTemporaryMark.size() + 21); }

bool is_live_owner(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  std::error_code ec;
  // Without /proc nothing can be told apart: every owner counts as alive.
  if (!fs::exists(fs::path("/proc/self"), ec)) return true;
  // Present or unknown both keep the name; only a process that is surely gone loses it.
  auto status = fs::symlink_status(fs::path("/proc") / std::to_string(pid), ec);
  return !(ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status)));
}

// Removes a leftover without following a link that stands where it was made.
void remove_leftover(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

// Folder imports once staged in "{base}.kembry-import-{pid}", and stores may still hold such a
// leftover: the pid of `rest` when it is exactly ".kembry-import-{pid}".
std::optional<long> legacy_import_owner(std::string_view rest) {
  constexpr std::string_view kMark = ".kembry-import-";
  if (!rest.starts_with(kMark)) return std::nullopt;
  rest.remove_prefix(kMark.size());
  if (rest.empty() || rest.size() > 10 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long pid = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (pid <= 0) return std::nullopt;
  return pid;
}

// In `folder`, the temporary names of gone processes; with `base`, only those made beside it.
void sweep_folder(const fs::path& folder, std::optional<std::string_view> base) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    auto owner = store_temporary_owner(name);
    if (base) {
      if (!name.starts_with(*base)) continue;
      if (owner && name.rfind(kTemporaryMark) != base->size()) continue;
      if (!owner) owner = legacy_import_owner(std::string_view(name).substr(base->size()));
    }
    if (!owner) continue;
    if (!is_live_owner(*owner)) stale.push_back(it->path());
  }
  for (const auto& path : stale) remove_leftover(path);
}

std::expected<void, std::error_code> write_map(const fs::path& path, const json& map) {
  return write_file_atomically(path, to_pretty_json(map), path.parent_path() / store_temporary_name(kResourceMapFileName));
}

// Moves an unreadable map beside the others kept before it, never over one of them.
std::error_code set_invalid_map_aside(const fs::path& path) {
  const fs::path folder = path.parent_path();
  for (int n = 1; n <= 1000; ++n) {
    std::string name(kInvalidResourceMapFileName);
    if (n > 1) name += fmt::format(".{}", n);
    auto ec = real_file_ops().rename_new(path, folder / name);
    if (ec != std::errc::file_exists) return ec;
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace

bool is_storable_name(std::string_view name) {
  if (name.empty() || has_control_character(name)) return false;
  if (name.front() != '.') return true;
  // ".", "..", ". ", "...": all dots and spaces, which some systems trim to "." or "..".
  return name.find_first_not_of(". ") != std::string_view::npos;
}

std::expected<std::string, std::string> safe_model_id(std::string_view model_id) {
  std::string safe = sanitize_name(model_id);
  if (safe.empty() || safe == kTransformersFolder || has_control_character(model_id)) {
    return std::unexpected("模型或资源 ID 无效");
  }
  return safe;
}

std::string resource_key(std::string_view resource_type, std::string_view resource_id) {
  return fmt::format("{}:{}", resource_type, sanitize_name(resource_id));
}

std::optional<std::string> final_file_name(std::string_view file_name) {
  std::string_view rest = file_name;
  if (rest.starts_with("\\\\")) {
    // \\server\share, \\?\C:, \\?\UNC\server\share: the first two components are the prefix.
    rest.remove_prefix(2);
    auto parts = split_components(rest);
    if (parts.size() <= 2) return std::nullopt;
    rest = std::string_view(parts[2].data(), rest.data() + rest.size() - parts[2].data());
  } else if (has_drive_prefix(rest)) {
    rest.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  for (auto part : split_components(rest)) {
    if (part != ".") last = part;
  }
  if (!last || !is_storable_name(*last)) return std::nullopt;
  return std::string(*last);
}

std::expected<fs::path, std::string> resolve_resource_path(const fs::path& models_root, std::string_view model_id,
                                                           std::string_view resource_id, std::string_view file_name,
                                                           std::string_view resource_type) {
  auto safe_id = safe_model_id(model_id);
  if (!safe_id || sanitize_name(resource_id).empty() || has_control_character(resource_id)) {
    return std::unexpected("模型或资源 ID 无效");
  }
  if (resource_type == "transformers") {
    if (!is_valid_repository_path(file_name)) return std::unexpected("Transformers 仓库文件路径无效");
    return models_root / kTransformersFolder / *safe_id / fs::path(file_name);
  }
  // Only the final component is joined, but a control character anywhere means a broken name.
  auto name = has_control_character(file_name) ? std::nullopt : final_file_name(file_name);
  if (!name) return std::unexpected("资源文件名无效");
  std::string_view folder;
  if (resource_type == "main") {
    folder = "Quantizations";
  } else if (resource_type == "mtp" || resource_type == "multimodal") {
    folder = "Shared";
  } else {
    return std::unexpected("不支持的模型资源类型");
  }
  return models_root / *safe_id / folder / *name;
}

std::expected<fs::path, std::string> resolve_mapped_resource(const fs::path& models_root, std::string_view model_id,
                                                             std::string_view resource_id, std::string_view file_name,
                                                             std::string_view resource_type) {
  auto direct = resolve_resource_path(models_root, model_id, resource_id, file_name, resource_type);
  if (!direct || resource_type == "transformers") return direct;
  const fs::path folder = direct->parent_path();

  if (auto map = read_map(resource_map_path(models_root, model_id)); map && map->is_object()) {
    auto member = map->find(resource_key(resource_type, resource_id));
    if (member != map->end() && member->is_string()) {
      if (auto mapped = final_file_name(member->get_ref<const std::string&>())) {
        fs::path candidate = folder / *mapped;
        if (is_existing_file(candidate)) return candidate;
      }
    }
  }
  if (is_existing_file(*direct)) return direct;
  // resolve_resource_path has already checked that the name has a final component.
  fs::path older = folder / fmt::format("{}_{}", sanitize_name(resource_id), *final_file_name(file_name));
  if (is_existing_file(older)) return older;
  return direct;
}

fs::path resource_map_path(const fs::path& models_root, std::string_view model_id) {
  return models_root / sanitize_name(model_id) / "Shared" / kResourceMapFileName;
}

fs::path partial_file_path(const fs::path& final_path) {
  if (!final_path.has_filename()) return final_path;
  const std::string name = final_path.filename().native();
  auto dot = name.rfind('.');
  auto beside = [&](std::string_view stem, std::string_view suffix) {
    return final_path.parent_path() / (platform::fit_name(stem, suffix.size()) + std::string(suffix));
  };
  if (dot == std::string::npos || dot == 0 || name == "..") return beside(name, ".bin.part");
  if (!text::is_valid_utf8(std::string_view(name).substr(dot + 1))) {
    return beside(std::string_view(name).substr(0, dot), ".bin.part");
  }
  return beside(name, ".part");
}

fs::path model_lock_path(const fs::path& models_root, std::string_view safe_id) {
  return models_root / fmt::format(".{}{}", platform::fit_name(safe_id, 1 + kModelLockSuffix.size()), kModelLockSuffix);
}

std::expected<void, std::string> add_resource_map_entry(const fs::path& models_root, std::string_view model_id,
                                                        std::string_view resource_id, std::string_view resource_type,
                                                        std::string_view file_name) {
  const fs::path path = resource_map_path(models_root, model_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建资源映射目录失败：{}", error_text(ec)));

  auto writers = lock_map_writers(path);
  json map = json::object();
  if (auto bytes = read_file_bytes(path)) {
    std::optional<json> parsed;
    try {
      parsed = read_json(*bytes);
    } catch (const json::exception&) {
    }
    if (parsed && parsed->is_object()) {
      map = std::move(*parsed);
    } else if (auto kept = set_invalid_map_aside(path); kept) {
      // Keep what was there for the user; the map itself starts afresh.
      return std::unexpected(fmt::format("保存资源映射失败：{}", error_text(kept)));
    }
  }
  map[resource_key(resource_type, resource_id)] = json_string_value(file_name);
  if (auto written = write_map(path, map); !written) {
    return std::unexpected(fmt::format("保存资源映射失败：{}", error_text(written.error())));
  }
  return {};
}

void remove_resource_map_entry(const fs::path& models_root, std::string_view model_id, std::string_view resource_id,
                               std::string_view resource_type) {
  const fs::path path = resource_map_path(models_root, model_id);
  auto writers = lock_map_writers(path);
  auto map = read_map(path);
  if (!map || !map->is_object()) return;
  map->erase(resource_key(resource_type, resource_id));
  (void)write_map(path, *map);
}

std::string store_temporary_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}{}-{}", temporary_base(name), kTemporaryMark, ::getpid(), counter++);
}

std::optional<long> store_temporary_owner(std::string_view name) {
  auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTemporaryMark.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view pid_text = rest.substr(0, dash);
  if (!digits(pid_text) || !digits(rest.substr(dash + 1))) return std::nullopt;
  long pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid <= 0) return std::nullopt;
  return pid;
}

void sweep_model_temporaries(const fs::path& models_root, std::string_view model_id) {
  auto safe_id = safe_model_id(model_id);
  if (!safe_id) return;
  // A model folder that is a link may name a folder outside the store: it is not swept.
  auto is_real_folder = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
  };
  const fs::path model = models_root / *safe_id;
  const fs::path transformers = models_root / kTransformersFolder;
  const fs::path transformers_model = transformers / *safe_id;
  if (is_real_folder(model)) {
    for (const char* sub : {"Quantizations", "Shared"}) {
      if (is_real_folder(model / sub)) sweep_folder(model / sub, std::nullopt);
    }
  }
  if (is_real_folder(transformers_model)) {
    sweep_folder(transformers_model, std::nullopt);
    if (is_real_folder(transformers_model / ".kembry")) sweep_folder(transformers_model / ".kembry", std::nullopt);
  }
  sweep_folder(transformers, temporary_base("." + *safe_id));
}

fs::path join_path(const fs::path& base, std::string component) { return base / std::move(component); }

}  // namespace kembry::models
