#include "engines/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "engines/archive_names.hpp"
#include "platform/utf8.hpp"
#include "platform/json_text.hpp"
#include "platform/unique_fd.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 256 * 1024;

// libarchive ends some of its texts with a line break.
std::string with_cause(const std::string& message, std::string_view cause) {
  return fmt::format(fmt::runtime(message), text::trim_end_lines(cause));
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

using Fd = platform::UniqueFd;

using archive_detail::CutNames;
using archive_detail::TarNameWatch;

// Inflates a gzip file for libarchive ourselves, so the trailer's CRC-32 and length are
// checked (libarchive's own gzip reader does not verify them).
class GunzipSource {
 public:
  explicit GunzipSource(int fd) : fd_(fd), in_(kReadBlock), out_(kReadBlock) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GunzipSource() {
    if (ok_) inflateEnd(&z_);
  }
  GunzipSource(const GunzipSource&) = delete;
  GunzipSource& operator=(const GunzipSource&) = delete;

  static la_ssize_t read_callback(struct archive* a, void* self, const void** buffer) {
    auto* s = static_cast<GunzipSource*>(self);
    std::string error;
    la_ssize_t n = s->produce(error);
    if (n < 0) {
      archive_set_error(a, EIO, "%s", error.c_str());
      return -1;
    }
    if (auto unreadable = s->names_.feed(s->out_.data(), static_cast<std::size_t>(n), s->cut_names_)) {
      archive_set_error(a, EIO, "%s", unreadable->c_str());
      return -1;
    }
    *buffer = s->out_.data();
    return n;
  }

  // Names seen so far that libarchive reports cut short.
  const CutNames& cut_names() const { return cut_names_; }

  // Reads what libarchive left unread (tar's end padding) so the trailer is verified too.
  std::expected<void, std::string> drain() {
    std::string error;
    for (;;) {
      la_ssize_t n = produce(error);
      if (n < 0) return std::unexpected(error);
      if (n == 0) return {};
    }
  }

 private:
  la_ssize_t produce(std::string& error) {
    if (!ok_) {
      error = "zlib initialisation failed";
      return -1;
    }
    for (;;) {
      if (finished_) return 0;
      if (z_.avail_in == 0 && !input_eof_) {
        ssize_t n;
        do {
          n = ::read(fd_, in_.data(), in_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          error = error_text(errno);
          return -1;
        }
        if (n == 0) input_eof_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      if (member_done_) {
        if (z_.avail_in == 0) {
          if (input_eof_) finished_ = true;
          continue;
        }
        // Another gzip member may follow; anything else after a complete member is padding.
        if (z_.next_in[0] != 0x1f) {
          finished_ = true;
          continue;
        }
        inflateReset(&z_);
        member_done_ = false;
      }
      if (z_.avail_in == 0 && input_eof_) {
        error = "gzip data is truncated";
        return -1;
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      la_ssize_t produced = static_cast<la_ssize_t>(out_.size() - z_.avail_out);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error = fmt::format("gzip data is damaged: {}", z_.msg ? z_.msg : "inflate failed");
        return -1;
      }
      if (produced > 0) return produced;
    }
  }

  int fd_;
  z_stream z_;
  bool ok_ = false;
  bool input_eof_ = false;
  bool member_done_ = false;
  bool finished_ = false;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
  TarNameWatch names_;
  CutNames cut_names_;
};


// The zip as libarchive is shown it: from the archive's own offset 0 to the end of its end
// record. The seekable reader looks for that record only in the last 16 KiB, so a longer comment
// (the format allows 65,535 bytes) or bytes appended after the archive would hide it; cut there,
// the record is the last thing it sees, the one found by find_zip_end_record. It takes a ZIP64
// end record's position from the locator as stored, so bytes in front that the offsets do not
// count (a self-extractor's stub) are left out too: `base` is where offset 0 lies in the file.
class ZipView {
 public:
  ZipView(int fd, std::uint64_t base, std::uint64_t end) : fd_(fd), base_(base), size_(end - base), buffer_(kReadBlock) {}

  std::uint64_t size() const { return size_; }

  static la_ssize_t read_callback(struct archive* a, void* self, const void** buffer) {
    auto* v = static_cast<ZipView*>(self);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(v->buffer_.size(), v->size_ - v->at_));
    ssize_t n;
    do {
      n = ::pread(v->fd_, v->buffer_.data(), want, static_cast<off_t>(v->base_ + v->at_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", error_text(errno).c_str());
      return -1;
    }
    v->at_ += static_cast<std::uint64_t>(n);
    *buffer = v->buffer_.data();
    return n;
  }
  static la_int64_t skip_callback(struct archive*, void* self, la_int64_t request) {
    auto* v = static_cast<ZipView*>(self);
    if (request <= 0) return 0;
    const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size_ - v->at_);
    v->at_ += step;
    return static_cast<la_int64_t>(step);
  }
  static la_int64_t seek_callback(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* v = static_cast<ZipView*>(self);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(v->at_);
    if (whence == SEEK_END) base = static_cast<std::int64_t>(v->size_);
    if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return ARCHIVE_FATAL;
    const std::int64_t to = base + offset;
    if (to < 0 || static_cast<std::uint64_t>(to) > v->size_) return ARCHIVE_FATAL;
    v->at_ = static_cast<std::uint64_t>(to);
    return to;
  }

 private:
  int fd_;
  std::uint64_t base_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::vector<unsigned char> buffer_;
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// One open archive: zip through the seekable reader (it reads the central directory, so modes
// and links survive), gzip through GunzipSource into the tar reader.
class ArchiveReader {
 public:
  std::expected<void, std::string> open(const fs::path& path, const std::string& open_message,
                                        const std::string& directory_message) {
    fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) return std::unexpected(with_cause(open_message, error_text(errno)));
    unsigned char magic[2] = {0, 0};
    ssize_t got = ::pread(fd_.get(), magic, 2, 0);
    a_.reset(archive_read_new());
    if (!a_) return std::unexpected(with_cause(directory_message, "out of memory"));
    int rc;
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
      archive_read_support_format_tar(a_.get());
      gunzip_ = std::make_unique<GunzipSource>(fd_.get());
      rc = archive_read_open(a_.get(), gunzip_.get(), nullptr, &GunzipSource::read_callback, nullptr);
    } else {
      auto end = archive_detail::find_zip_end_record(fd_.get());
      if (!end) return std::unexpected(with_cause(directory_message, end.error()));
      struct stat st;
      if (::fstat(fd_.get(), &st) != 0) return std::unexpected(with_cause(open_message, error_text(errno)));
      // Without an end record, or with end records that cannot be followed, the reader sees
      // the whole file and says what it makes of it.
      std::uint64_t base = 0, view_end = static_cast<std::uint64_t>(st.st_size);
      if (*end) {
        directory_ = archive_detail::locate_zip_directory(fd_.get(), **end);
        view_end = **end + 22;
        if (*directory_) base = (*directory_)->prefix();
      }
      zip_ = std::make_unique<ZipView>(fd_.get(), base, view_end);
      archive_read_support_format_zip_seekable(a_.get());
      archive_read_set_callback_data(a_.get(), zip_.get());
      archive_read_set_read_callback(a_.get(), &ZipView::read_callback);
      archive_read_set_skip_callback(a_.get(), &ZipView::skip_callback);
      archive_read_set_seek_callback(a_.get(), &ZipView::seek_callback);
      rc = archive_read_open1(a_.get());
    }
    if (rc != ARCHIVE_OK) return std::unexpected(with_cause(directory_message, error_string()));
    return {};
  }

  // nullptr at the end.
  std::expected<struct archive_entry*, std::string> next(const std::string& first_message,
                                                         const std::string& later_message) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a_.get(), &entry);
    const std::string& message = seen_header_ ? later_message : first_message;
    seen_header_ = true;
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) return std::unexpected(with_cause(message, error_string()));
    return entry;
  }

  std::expected<void, std::string> finish(const std::string& message) {
    if (!gunzip_) return {};
    auto r = gunzip_->drain();
    if (!r) return std::unexpected(with_cause(message, r.error()));
    return {};
  }

  // For a zip, reads the raw names once; a tar's are watched as libarchive reads them.
  std::expected<void, std::string> read_raw_names(const std::string& directory_message) {
    if (gunzip_) return {};
    if (!directory_) return std::unexpected(with_cause(directory_message, "no end of central directory record"));
    if (!*directory_) return std::unexpected(with_cause(directory_message, directory_->error()));
    auto cut = archive_detail::zip_cut_names(fd_.get(), **directory_);
    if (!cut) return std::unexpected(with_cause(directory_message, cut.error()));
    zip_cut_names_ = std::move(*cut);
    return {};
  }
  // Whether a name libarchive reported may be another name cut at a NUL.
  bool maybe_cut(const char* raw) const {
    if (!raw) return false;
    const CutNames& cut = gunzip_ ? gunzip_->cut_names() : zip_cut_names_;
    return cut.contains(raw);
  }

  struct archive* get() { return a_.get(); }
  bool is_zip() const { return !gunzip_; }
  std::string error_string() {
    const char* s = a_ ? archive_error_string(a_.get()) : nullptr;
    return s ? s : "unknown archive error";
  }

 private:
  Fd fd_;
  std::unique_ptr<GunzipSource> gunzip_;
  std::unique_ptr<ZipView> zip_;
  // Set when the zip has an end record.
  std::optional<std::expected<archive_detail::ZipDirectory, std::string>> directory_;
  // Declared after its sources: freed before them.
  std::unique_ptr<struct archive, ArchiveDeleter> a_;
  bool seen_header_ = false;
  CutNames zip_cut_names_;
};

// libarchive converts stored names to the calling thread's character locale. The process never
// sets one, and the C locale holds no "模板": names the archive declares UTF-8 would come back
// empty. Each extraction therefore runs under a UTF-8 character locale of its own thread,
// whatever the shell did at start-up.
class Utf8NamesScope {
 public:
  Utf8NamesScope() {
    static const locale_t utf8 = [] {
      for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t(0))) return l;
      }
      return locale_t(0);
    }();
    if (utf8 != locale_t(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8NamesScope() {
    if (previous_ != locale_t(0)) ::uselocale(previous_);
  }
  Utf8NamesScope(const Utf8NamesScope&) = delete;
  Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;

 private:
  locale_t previous_ = locale_t(0);
};

// The upper half of code page 437, the charset of ZIP names stored without the UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char32_t c = b < 0x80 ? b : kCp437High[b - 0x80];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A stored name (or link target) as the bytes to write, given libarchive's UTF-8 form and its
// raw form. A name the archive declares UTF-8 arrives in the UTF-8 form or, when it is not
// valid UTF-8, in neither: nullopt, which fails the extraction rather than dropping the entry.
// A ZIP name without the flag arrives raw: kept when it is UTF-8 already (as many tools write
// it without setting the flag), else read as CP437. A tar name that is not UTF-8 stays bytes,
// as a Linux file name may be.
std::optional<std::string> stored_text(const char* utf8, const char* raw, bool zip) {
  if (utf8) return std::string(utf8);
  if (!raw) return std::nullopt;
  std::string_view bytes(raw);
  if (text::is_valid_utf8(bytes) || !zip) return std::string(bytes);
  return cp437_to_utf8(bytes);
}

enum class Walk { ok, refused, failed };

// Writes below one destination folder, every path opened relative to a folder descriptor and
// never through a link, so neither a link in the archive nor one already on disk can redirect
// a write.
class Destination {
 public:
  explicit Destination(int root) : root_(root) {}

  // Opens (creating) the folder made of the first `count` components.
  Walk open_dir(const std::vector<std::string>& parts, std::size_t count, Fd& out, int& err) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key += parts[i] + '/';
    if (cache_.get() >= 0 && key == cache_key_) {
      out = Fd(::dup(cache_.get()));
      if (out.get() < 0) {
        err = errno;
        return Walk::failed;
      }
      return Walk::ok;
    }
    Fd cur(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) {
      err = errno;
      return Walk::failed;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = parts[i];
      struct stat st;
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Walk::refused;
        if (!S_ISDIR(st.st_mode)) {
          err = ENOTDIR;
          return Walk::failed;
        }
      } else if (errno == ENOENT) {
        if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
          err = errno;
          return Walk::failed;
        }
      } else {
        err = errno;
        return Walk::failed;
      }
      Fd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        err = errno;
        return errno == ELOOP ? Walk::refused : Walk::failed;
      }
      cur = std::move(next);
    }
    cache_ = Fd(::dup(cur.get()));
    cache_key_ = key;
    out = std::move(cur);
    return Walk::ok;
  }

  void forget_cache() {
    cache_.reset();
    cache_key_.clear();
  }

 private:
  int root_;
  Fd cache_;
  std::string cache_key_;
};

// Removes a link or a file that stands where a new entry goes; a folder stays (and fails the
// create that follows).
void clear_leaf(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// 0 once all of `p` is written at `at`, else the errno.
int write_all_at(int fd, const char* p, std::size_t left, off_t at) {
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes `link` another name of the regular file `target` (both components of safe paths below
// the destination), or a copy of it where the file system keeps no hard links. `refused` when
// the target is no longer a regular file reached without a link, or a folder holds the name.
std::expected<Walk, std::string> hard_link(Destination& dest, const std::vector<std::string>& target,
                                           const std::vector<std::string>& link, const ExtractMessages& m) {
  if (target == link) return Walk::ok;  // the file itself
  Fd from;
  int err = 0;
  Walk w = dest.open_dir(target, target.size() - 1, from, err);
  if (w == Walk::failed) return std::unexpected(with_cause(m.make_dir, error_text(err)));
  struct stat st;
  if (w == Walk::refused || ::fstatat(from.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Walk::refused;
  }
  Fd to;
  w = dest.open_dir(link, link.size() - 1, to, err);
  if (w == Walk::failed) return std::unexpected(with_cause(m.make_dir, error_text(err)));
  if (w == Walk::refused) return Walk::refused;
  clear_leaf(to.get(), link.back());
  if (::linkat(from.get(), target.back().c_str(), to.get(), link.back().c_str(), 0) == 0) return Walk::ok;
  if (errno == EEXIST) return Walk::refused;  // a folder of that name
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
    return std::unexpected(with_cause(m.create_file, error_text(errno)));
  }
  Fd in(::openat(from.get(), target.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(with_cause(m.read, error_text(errno)));
  Fd out(::openat(to.get(), link.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 0777));
  if (out.get() < 0) return std::unexpected(with_cause(m.create_file, error_text(errno)));
  std::vector<char> block(kReadBlock);
  for (off_t at = 0;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(with_cause(m.read, error_text(errno)));
    if (n == 0) break;
    if (int err = write_all_at(out.get(), block.data(), static_cast<std::size_t>(n), at)) {
      return std::unexpected(with_cause(m.write, error_text(err)));
    }
    at += n;
  }
  if (::close(out.release()) != 0) return std::unexpected(with_cause(m.write, error_text(errno)));
  return Walk::ok;
}

struct PendingLink {
  std::string path;
  std::string target;
};

// C0 controls (NUL among them), DEL, and C1 controls written as UTF-8.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> safe_relative_path(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (has_control_character(stored)) return std::nullopt;
  if (stored[0] == '/' || stored[0] == '\\') return std::nullopt;
  if (stored.size() >= 2 && stored[1] == ':' &&
      ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z'))) {
    return std::nullopt;
  }
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= stored.size(); ++i) {
    if (i == stored.size() || stored[i] == '/' || stored[i] == '\\') {
      std::string_view part = stored.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (stack.empty()) return std::nullopt;
        stack.pop_back();
        continue;
      }
      stack.push_back(part);
    }
  }
  std::string out;
  for (auto part : stack) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool link_target_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  if (target.find('\0') != std::string_view::npos) return false;
  // Depth of the folder holding the link.
  auto link_parts = split_components(link_path);
  if (link_parts.empty()) return false;
  std::size_t depth = link_parts.size() - 1;
  bool descending = false;
  for (const auto& part : split_components(target)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." after a component could climb out of a folder that is itself a link.
      if (descending || depth == 0) return false;
      --depth;
      continue;
    }
    descending = true;
    ++depth;
  }
  return true;
}

std::expected<ExtractReport, std::string> extract_archive(const fs::path& archive, const fs::path& destination,
                                                          const ExtractOptions& options) {
  const auto& m = options.messages;
  Utf8NamesScope utf8_names;
  ArchiveReader reader;
  if (auto r = reader.open(archive, m.open, m.directory); !r) return std::unexpected(r.error());
  if (auto r = reader.read_raw_names(m.directory); !r) return std::unexpected(r.error());

  // Resolved once, so no link on the way to the destination is followed again.
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(with_cause(m.make_dir, error_text(errno)));
  Destination dest(root.get());

  ExtractReport report;
  std::vector<PendingLink> links;
  // Regular files written so far, the only targets a hard link may have.
  std::set<std::string> extracted;

  for (;;) {
    auto next = reader.next(m.directory, m.entry);
    if (!next) return std::unexpected(next.error());
    struct archive_entry* e = *next;
    if (!e) break;
    if (archive_entry_is_encrypted(e)) {
      return std::unexpected(with_cause(m.entry, "encrypted entries are not supported"));
    }
    auto stored = stored_text(archive_entry_pathname_utf8(e), archive_entry_pathname(e), reader.is_zip());
    if (!stored) {
      return std::unexpected(with_cause(m.entry, fmt::format("an entry's name cannot be read as UTF-8 ({})",
                                                             reader.error_string())));
    }
    const std::string& name = *stored;
    auto safe = safe_relative_path(name);
    if (!safe || reader.maybe_cut(archive_entry_pathname(e))) {
      ++report.skipped;
      continue;
    }
    auto parts = split_components(*safe);
    mode_t type = archive_entry_filetype(e);
    bool is_dir = type == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));

    if (is_dir) {
      Fd dir;
      int err = 0;
      Walk w = dest.open_dir(parts, parts.size(), dir, err);
      if (w == Walk::failed) return std::unexpected(with_cause(m.make_dir, error_text(err)));
      if (w == Walk::refused) {
        ++report.skipped;
      } else {
        ++report.directories;
      }
      continue;
    }
    if (parts.empty()) {
      ++report.skipped;
      continue;
    }
    if (const char* raw_target = archive_entry_hardlink(e)) {
      auto target = stored_text(archive_entry_hardlink_utf8(e), raw_target, reader.is_zip());
      if (!target) {
        return std::unexpected(with_cause(m.entry, fmt::format("the link target of {} cannot be read as UTF-8 ({})",
                                                               name, reader.error_string())));
      }
      // Only onto a file this archive has put there: nothing else of the destination is reached.
      auto target_safe = safe_relative_path(*target);
      if (!target_safe || reader.maybe_cut(raw_target) || !extracted.contains(*target_safe)) {
        ++report.skipped;
        continue;
      }
      // A pax link may carry the file's bytes itself; it is then written like a file.
      if (type != AE_IFREG) {
        auto linked = hard_link(dest, split_components(*target_safe), parts, m);
        if (!linked) return std::unexpected(linked.error());
        if (*linked == Walk::refused) {
          ++report.skipped;
        } else {
          extracted.insert(*safe);
          ++report.files;
        }
        continue;
      }
    }
    if (type == AE_IFLNK) {
      auto target = stored_text(archive_entry_symlink_utf8(e), archive_entry_symlink(e), reader.is_zip());
      if (!target) {
        return std::unexpected(with_cause(m.entry, fmt::format("the link target of {} cannot be read as UTF-8 ({})",
                                                               name, reader.error_string())));
      }
      links.push_back({*safe, *target});
      continue;
    }
    if (type != AE_IFREG) {
      ++report.skipped;  // devices, FIFOs, sockets
      continue;
    }

    Fd parent;
    int err = 0;
    Walk w = dest.open_dir(parts, parts.size() - 1, parent, err);
    if (w == Walk::failed) return std::unexpected(with_cause(m.make_dir, error_text(err)));
    if (w == Walk::refused) {
      ++report.skipped;
      continue;
    }
    const std::string& leaf = parts.back();
    clear_leaf(parent.get(), leaf);
    // Archives made on Windows carry no mode; the executable bit is what matters here.
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    Fd out(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) {
      if (errno == ELOOP) {
        ++report.skipped;
        continue;
      }
      return std::unexpected(with_cause(m.create_file, error_text(errno)));
    }
    ::fchmod(out.get(), mode);

    std::uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      // WARN here is the zip reader's CRC or size mismatch: corrupt data, never accepted.
      if (rc != ARCHIVE_OK) return std::unexpected(with_cause(m.read, reader.error_string()));
      if (int err = write_all_at(out.get(), static_cast<const char*>(block), size, static_cast<off_t>(offset))) {
        return std::unexpected(with_cause(m.write, error_text(err)));
      }
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
      report.bytes += size;
      if (options.on_bytes && size > 0) options.on_bytes(size);
    }
    if (archive_entry_size_is_set(e)) {
      auto declared = static_cast<std::uint64_t>(archive_entry_size(e));
      if (end < declared && archive_entry_sparse_count(e) > 0) {
        if (::ftruncate(out.get(), static_cast<off_t>(declared)) != 0) {
          return std::unexpected(with_cause(m.write, error_text(errno)));
        }
        end = declared;
      }
      if (end != declared) {
        return std::unexpected(with_cause(
            m.read, fmt::format("entry {} has {} bytes, its header declares {}", name, end, declared)));
      }
    }
    if (::close(out.release()) != 0) return std::unexpected(with_cause(m.write, error_text(errno)));
    extracted.insert(*safe);
    ++report.files;
  }
  if (auto r = reader.finish(m.read); !r) return std::unexpected(r.error());

  // Links last, so no entry of this archive is written through one of them.
  dest.forget_cache();
  for (const auto& link : links) {
    if (!link_target_stays_inside(link.path, link.target)) {
      ++report.skipped;
      continue;
    }
    auto parts = split_components(link.path);
    Fd parent;
    int err = 0;
    Walk w = dest.open_dir(parts, parts.size() - 1, parent, err);
    if (w == Walk::failed) return std::unexpected(with_cause(m.make_dir, error_text(err)));
    if (w == Walk::refused) {
      ++report.skipped;
      continue;
    }
    clear_leaf(parent.get(), parts.back());
    if (::symlinkat(link.target.c_str(), parent.get(), parts.back().c_str()) != 0) {
      if (errno == EEXIST) {  // a folder of that name
        ++report.skipped;
        continue;
      }
      return std::unexpected(with_cause(m.create_file, error_text(errno)));
    }
    ++report.links;
  }
  return report;
}

std::expected<std::uint64_t, std::string> archive_uncompressed_size(const fs::path& archive,
                                                                    const SizingMessages& messages) {
  Utf8NamesScope utf8_names;
  ArchiveReader reader;
  if (auto r = reader.open(archive, messages.open, messages.directory); !r) return std::unexpected(r.error());
  std::uint64_t total = 0;
  for (;;) {
    auto next = reader.next(messages.directory, messages.entry);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (archive_entry_size_is_set(*next) && archive_entry_filetype(*next) == AE_IFREG) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(*next));
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + size;
    }
  }
  if (auto r = reader.finish(messages.directory); !r) return std::unexpected(r.error());
  return total;
}

}  // namespace kembry::engines
