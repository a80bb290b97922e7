#pragma once
// Mounted volumes: the mount table from /proc/self/mountinfo (below an injectable root), their
// sizes from statvfs, their labels from /dev/disk/by-label.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::platform {

struct MountEntry {
  std::string device_id;  // "major:minor"
  std::string fs_root;    // the folder of the filesystem that is mounted ("/" unless a bind mount)
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string source;
};

// Octal escapes (\040 for a space) are decoded; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// An error when the table cannot be read.
std::expected<std::vector<MountEntry>, std::string> read_mount_table(const std::filesystem::path& root);

// The mounts that stand for local disks, one per filesystem, in table order: block devices
// (and ZFS datasets), without read-only images such as squashfs and CD file systems.
std::vector<MountEntry> local_disk_mounts(const std::vector<MountEntry>& table);

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // free space usable without privileges
};
using VolumeSpaceFn = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;

// statvfs of the path; nullopt when it cannot be read.
std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& path);

// "\x20" style escapes of udev link names decoded.
std::string decode_udev_name(std::string_view name);

struct Disk {
  std::string label;  // empty when the volume has none
  std::filesystem::path mount_point;
  std::string device_id;
  VolumeSpace space;
};

// Local disk mounts whose size can be read and is not 0, with their labels.
std::vector<Disk> list_disks(const std::filesystem::path& root, const std::vector<MountEntry>& table,
                             const VolumeSpaceFn& space);

// The mount that holds `path`: the entry with the longest mount point above it; the later one
// when two share a mount point (it is stacked over the earlier).
const MountEntry* mount_holding(const std::vector<MountEntry>& table, const std::filesystem::path& path);

bool is_writable(const std::filesystem::path& path);

}  // namespace kembry::platform
