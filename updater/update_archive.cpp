/*
 * Unpacks a gzip-compressed tar with libarchive into an existing folder and refuses anything that
 * could land outside it. Each entry name is checked lexically, hard links and special files are
 * refused, and a symbolic link's target is checked by tracking folder depth. Each name is then
 * rewritten as an absolute path under the destination before libarchive writes it. Once every
 * entry is on disk, each link is resolved through the real file system, so a chain through other
 * links cannot lead out.
 */
#include "updater/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "platform/json_text.hpp"

namespace kembry::updater {

namespace {

// Name components with "" and "." dropped; nullopt when one is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // Repeated slashes and "." vanish: "a//./b" gives ["a","b"]. Any ".." refuses the name, even
  // "a/../b", which would stay inside.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto end = path.find('/');
    auto part = path.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_cause(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  return components(name).has_value();
}

bool safe_link_target(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/' || !safe_entry_name(entry)) return false;
  // Depth counts folders below the destination. For link "bin/tool" with target "../lib/x", depth
  // goes 1, 0, 1, 2 and passes; "../../x" reaches -1 and is refused.
  auto base = *components(entry);
  // A name such as "./" has no components and so has no folder to be a link in.
  if (base.empty()) return false;
  base.pop_back();  // the link's own folder
  long depth = static_cast<long>(base.size());
  while (!target.empty()) {
    auto end = target.find('/');
    auto part = target.substr(0, end);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

std::expected<void, std::string> extract_update_archive(const std::filesystem::path& archive_path,
                                                        const std::filesystem::path& destination) {
  auto fail = [](std::string cause) {
    return std::unexpected(fmt::format("the update archive cannot be unpacked: {}", cause));
  };
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_cause(in.get()));
  }
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  // The names are checked and prefixed here; libarchive's own guards stop writes through links
  // and ".." as a second line. Its absolute-path guard would refuse the absolute prefix itself.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::vector<std::string> links;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning from libarchive is accepted here and for data blocks; only worse results abort.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_cause(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (!safe_entry_name(name))
      return fail(fmt::format("the entry `{}` would be written outside the install folder", name));
    if (components(name)->empty()) continue;  // "./": the folder itself
    if (archive_entry_hardlink(entry)) return fail(fmt::format("the entry `{}` is a hard link", name));
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !safe_link_target(name, target)) {
        return fail(fmt::format("the link `{}` points outside the install folder", name));
      }
      // Link names are kept until every entry is written, because a target may be an entry that
      // comes later in the archive.
      links.push_back(name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("the entry `{}` is neither a file, a folder nor a link", name));
    }
    // Masking with 0777 clears the set-user-id, set-group-id and sticky bits: mode 04755 becomes
    // 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (destination / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return fail(archive_cause(out.get()));
    // Only regular files carry data blocks. Folders and links are completed by
    // archive_write_finish_entry alone.
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_cause(in.get()));
        // Each block is written at the offset the reader reports, so the file's layout follows the
        // archive.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(archive_cause(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return fail(archive_cause(out.get()));
  }
  // Closing the disk writer completes any work it deferred before the links are resolved on disk.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_cause(out.get()));
  // Each target stays inside on its own, yet a path through one link that climbs back up
  // ("a/up/..", with up -> "../..") can still leave: resolve every link as the system will.
  std::error_code ec;
  // The destination is canonicalised so it compares in the same resolved form as each link.
  auto root = std::filesystem::canonical(destination, ec);
  if (ec) return fail(error_text(ec));
  for (const auto& name : links) {
    auto real = std::filesystem::weakly_canonical(destination / name, ec);
    auto inside = real.lexically_relative(root);
    // A link resolving to the destination itself gives ".", which is accepted. An error, an empty
    // relative path or a path starting with ".." refuses the archive.
    if (ec || inside.empty() || *inside.begin() == "..") {
      return fail(fmt::format("the link `{}` points outside the install folder", name));
    }
  }
  return {};
}

}  // namespace kembry::updater
