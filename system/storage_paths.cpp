/*
 * Chooses and creates the data root and its folders. get_default_storage_paths reads the mount
 * table and disks, resolves home, asks data_root_candidates for writable places, takes the one
 * with the most free space and creates the four folders under it. ensure_data_directories and
 * ensure_storage_directory do the same for a path the user typed, after trimming it and requiring
 * it to be absolute. Paths are handled as '/'-separated text.
 */
#include "system/storage_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/names.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {
namespace {

constexpr std::string_view kDefaultRootName = "Kembry-Data";

// Only the first character decides: "/data" counts as absolute, while "data" and "~/data" do not.
bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::expected<void, std::string> create_folder(std::string_view path) {
  // The store's name rule: the system would cut the path at a NUL and create another folder
  // than the one reported; other control characters make names no listing shows sensibly.
  if (has_control_character(path)) return std::unexpected(error_text(EINVAL));
  std::error_code ec;
  // Missing parents are created too, and a folder that already exists is not an error.
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

}  // namespace

ordered_json to_json(const StoragePaths& p) {
  ordered_json j;
  j["root"] = p.root;
  j["model"] = p.model;
  j["models"] = p.models;
  j["output"] = p.output;
  j["environments"] = p.environments;
  return j;
}

std::string join_folder(std::string_view root, std::string_view name) {
  std::string out(root);
  // For example, "/" gives "/ModelHub" and "/data" gives "/data/ModelHub".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::vector<DataRootCandidate> data_root_candidates(const std::vector<platform::Disk>& disks,
                                                    const std::vector<platform::MountEntry>& table,
                                                    const std::filesystem::path& home, std::string_view user,
                                                    const std::function<bool(const std::filesystem::path&)>& writable) {
  namespace fs = std::filesystem;
  fs::path home_norm = home.lexically_normal();
  // "/home/u/" normalises with an empty file name; going to its parent gives "/home/u", so
  // appending and comparing work. "/" itself is kept.
  if (!home_norm.has_filename() && home_norm != home_norm.root_path()) home_norm = home_norm.parent_path();
  // A relative home, or "/" as home, yields no home candidate.
  bool home_usable = home_norm.is_absolute() && home_norm != home_norm.root_path();
  const platform::MountEntry* home_mount = home_usable ? platform::mount_holding(table, home_norm) : nullptr;

  std::vector<fs::path> parents = {"/mnt"};
  if (!user.empty()) {
    parents.push_back(fs::path("/media") / user);
    parents.push_back(fs::path("/run/media") / user);
  }
  std::vector<DataRootCandidate> out;
  for (const auto& d : disks) {
    // The disk holding home offers only home/Kembry-Data; the continue keeps that disk from also
    // qualifying by its mount point.
    if (home_mount && d.device_id == home_mount->device_id) {
      if (writable(home_norm)) out.push_back({home_norm / kDefaultRootName, d.space.available_bytes});
      continue;
    }
    fs::path mount = d.mount_point.lexically_normal();
    if (!mount.has_filename()) mount = mount.parent_path();
    // Only direct children count: "/media/u/USB" qualifies, "/media/u/USB/part" does not, and "/"
    // never does because its parent is "/".
    bool removable_place = std::any_of(parents.begin(), parents.end(),
                                       [&](const fs::path& p) { return mount.parent_path() == p; });
    if (removable_place && writable(mount)) out.push_back({mount / kDefaultRootName, d.space.available_bytes});
  }
  return out;
}

std::optional<std::filesystem::path> pick_default_data_root(const std::vector<DataRootCandidate>& candidates) {
  const DataRootCandidate* best = nullptr;
  for (const auto& c : candidates) {
    // Volumes with no free space are skipped, so an empty list or a list of full volumes gives
    // nullopt.
    if (c.available_bytes == 0) continue;
    // ">=" lets a later candidate win a tie.
    if (!best || c.available_bytes >= best->available_bytes) best = &c;
  }
  if (!best) return std::nullopt;
  return best->data_root;
}

std::expected<StoragePaths, std::string> create_data_directories(std::string_view root) {
  StoragePaths p;
  p.root = std::string(root);
  p.model = join_folder(root, "ModelHub");
  p.models = p.model;
  p.output = join_folder(root, "MyOutputs");
  p.environments = join_folder(root, "Environments");
  // Creation stops at the first failure; folders already created stay.
  if (auto r = create_folder(p.root); !r) return std::unexpected(fmt::format("创建数据根目录失败：{}", r.error()));
  if (auto r = create_folder(p.model); !r) return std::unexpected(fmt::format("创建 ModelHub 目录失败：{}", r.error()));
  if (auto r = create_folder(p.output); !r) return std::unexpected(fmt::format("创建 MyOutputs 目录失败：{}", r.error()));
  if (auto r = create_folder(p.environments); !r) {
    return std::unexpected(fmt::format("创建 Environments 目录失败：{}", r.error()));
  }
  return p;
}

std::expected<StoragePaths, std::string> get_default_storage_paths(const SystemSources& sources) {
  // Without a mount table no disk is found, which is reported below.
  auto table = platform::read_mount_table(sources.root).value_or(std::vector<platform::MountEntry>{});
  auto disks = platform::list_disks(sources.root, table, sources.volume_space);
  // The mount table names real folders: a home reached through a symlink lives where it points.
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists; if it fails, the
  // unresolved home is used.
  auto home = std::filesystem::weakly_canonical(sources.home_dir(), ec);
  if (ec) home = sources.home_dir();
  auto root = pick_default_data_root(data_root_candidates(disks, table, home, sources.user_name(), sources.writable));
  if (!root) return std::unexpected("没有检测到可用的本地磁盘");
  return create_data_directories(text::path_text(*root));
}

std::expected<StoragePaths, std::string> ensure_data_directories(std::string_view root_path) {
  // The value returned and created is the trimmed text, not the raw input.
  auto root = text::trim_unicode(root_path);
  if (root.empty()) return std::unexpected("数据根目录不能为空");
  if (!is_absolute(root)) return std::unexpected("请输入绝对路径，例如 /data/Kembry-Data");
  return create_data_directories(root);
}

std::expected<std::string, std::string> ensure_storage_directory(std::string_view path) {
  auto trimmed = text::trim_unicode(path);
  if (trimmed.empty()) return std::unexpected("存储目录不能为空");
  if (!is_absolute(trimmed)) return std::unexpected("请输入绝对路径，例如 /data/ModelHub");
  if (auto r = create_folder(trimmed); !r) return std::unexpected(fmt::format("创建存储目录失败：{}", r.error()));
  return std::string(trimmed);
}

}  // namespace kembry::system
