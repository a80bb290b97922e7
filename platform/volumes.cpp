/*
 * Reads the kernel's mount table and turns it into the list of local disks, with their sizes and
 * labels. parse_mountinfo makes a MountEntry from each well-formed line. local_disk_mounts keeps
 * one entry per disk filesystem. list_disks asks the injected space function for each kept mount
 * point, and matches the mount's source device against the /dev/disk/by-label links. Both sides of
 * that match are resolved by resolve_links under the same root. mount_holding and is_writable
 * answer questions about single paths. Every system path is taken below `root`, so a prepared tree
 * can be read in place of the live system.
 */
#include "platform/volumes.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/sysinfo.hpp"
#include "platform/utf8.hpp"

namespace kembry::platform {
namespace {

// Turns a backslash followed by three octal digits into one byte: "\040" gives 4*8 + 0 = 32, a
// space. A backslash without three octal digits after it is copied unchanged.
std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Splits on spaces only. Runs of spaces are skipped, so no field is ever empty. Tabs and other
// white space stay inside a field.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// udev's links are relative ("../../sda1"); follow them lexically so a fixture tree resolves
// inside itself.
std::filesystem::path resolve_links(const std::filesystem::path& root, std::filesystem::path p) {
  // At most 8 hops, so a loop of links still ends. The walk stops at the first path that
  // read_symlink cannot read, which is normally the device node itself. An absolute target is
  // placed back below `root`.
  for (int hops = 0; hops < 8; ++hops) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? below_root(root, target.native()) : p.parent_path() / target;
    p = p.lexically_normal();
  }
  return p.lexically_normal();
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  // Example line: "36 35 98:0 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw". The "-" is field 7, so
  // the type is field 8 ("ext3") and the source is field 9 ("/dev/root").
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    auto f = split_spaces(line);
    // The search starts at field 6 because any number of optional fields may come before the "-".
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Skipped when the line has fewer than 6 fields, or when it has no "-" followed by two more
    // fields.
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    MountEntry e;
    e.device_id = std::string(f[2]);
    e.fs_root = unescape_octal(f[3]);
    e.mount_point = unescape_octal(f[4]);
    e.fs_type = unescape_octal(f[dash + 1]);
    e.source = unescape_octal(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<MountEntry>, std::string> read_mount_table(const std::filesystem::path& root) {
  auto path = below_root(root, "/proc/self/mountinfo");
  auto text = read_whole_file(path);
  // A missing or unreadable file is reported as error text naming the full path below root, not as
  // an empty table.
  if (!text) return std::unexpected(read_failure_text(path, text.error()));
  return parse_mountinfo(*text);
}

std::vector<MountEntry> local_disk_mounts(const std::vector<MountEntry>& table) {
  std::vector<MountEntry> out;
  std::map<std::string, std::size_t> seen;  // device id → index in out
  for (const auto& e : table) {
    // A source under /dev/ or a ZFS dataset counts as a disk. Pseudo filesystems such as proc or
    // tmpfs have neither, so they drop out.
    bool block = e.source.starts_with("/dev/") || e.fs_type == "zfs";
    bool image = e.fs_type == "squashfs" || e.fs_type == "iso9660" || e.fs_type == "erofs";
    if (!block || image) continue;
    // The same filesystem mounted twice (bind mounts, btrfs subvolumes) is one disk; the mount
    // of its top folder names it best.
    if (auto it = seen.find(e.device_id); it != seen.end()) {
      // The first entry for a device keeps its place in `out`. It is only replaced when it is not
      // the filesystem's top folder and the new entry is. Example: a bind mount with fs_root
      // "/home" comes first, then the "/" mount of the same device; the "/" mount takes over at
      // the first one's index.
      if (out[it->second].fs_root != "/" && e.fs_root == "/") out[it->second] = e;
      continue;
    }
    seen.emplace(e.device_id, out.size());
    out.push_back(e);
  }
  return out;
}

std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in units of f_frsize. Example: 1000 blocks of 4096 bytes gives 4,096,000.
  // f_bsize is used only when f_frsize is 0.
  std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

std::string decode_udev_name(std::string_view name) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Needs "\x" followed by two hex digits of either case: "\x20" gives 2*16 + 0 = 32. Anything
    // shorter is copied as is.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
        hex(name[i + 3]) >= 0) {
      out += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::vector<Disk> list_disks(const std::filesystem::path& root, const std::vector<MountEntry>& table,
                             const VolumeSpaceFn& space) {
  namespace fs = std::filesystem;
  std::map<fs::path, std::string> labels;
  std::error_code ec;
  fs::path by_label = below_root(root, "/dev/disk/by-label");
  // If the by-label folder cannot be opened, ec is set and the loop never runs. Every disk then
  // simply has no label, and no error is raised. Keys are resolved device paths, so they compare
  // equal with the resolved mount source.
  for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
    labels.emplace(resolve_links(root, it->path()), text::lossy_utf8(decode_udev_name(it->path().filename().native())));
  }
  std::vector<Disk> out;
  for (const auto& m : local_disk_mounts(table)) {
    auto s = space(m.mount_point);
    // Mounts whose size is unknown or 0 are left out.
    if (!s || s->total_bytes == 0) continue;
    Disk d;
    d.mount_point = m.mount_point;
    d.device_id = m.device_id;
    d.space = *s;
    // Only /dev sources are looked up, so ZFS datasets never get a label here.
    if (!labels.empty() && m.source.starts_with("/dev/")) {
      auto device = resolve_links(root, below_root(root, m.source));
      if (auto it = labels.find(device); it != labels.end()) d.label = it->second;
    }
    out.push_back(std::move(d));
  }
  return out;
}

const MountEntry* mount_holding(const std::vector<MountEntry>& table, const std::filesystem::path& path) {
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  // Paths are compared component by component. A mount at "/home" therefore does not hold
  // "/homework", because "home" and "homework" differ.
  auto p = path.lexically_normal();
  for (const auto& e : table) {
    auto m = e.mount_point.lexically_normal();
    auto [mi, pi] = std::mismatch(m.begin(), m.end(), p.begin(), p.end());
    // A trailing empty component ("/mnt/x/") is not a mismatch.
    bool above = mi == m.end() || (std::next(mi) == m.end() && mi->empty());
    if (!above) continue;
    // Example: for "/home/a", the mounts "/" (1 component) and "/home" (2 components) both lie
    // above it, and "/home" wins. Using >= lets a later entry of equal depth replace an earlier
    // one.
    std::size_t depth = static_cast<std::size_t>(std::distance(m.begin(), m.end()));
    // Later entries stack over earlier ones at the same point.
    if (!best || depth >= best_depth) {
      best = &e;
      best_depth = depth;
    }
  }
  return best;
}

// False on any failure of access(), including a path that does not exist. The check uses the
// process's real user, not its effective one.
bool is_writable(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace kembry::platform
