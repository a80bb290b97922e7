#include "engines/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <set>
#include <vector>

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

// libarchive hands names over as C strings, so a name holding a NUL arrives cut short and would
// be written over the entry named by its first part ("bin/x\0.txt" lands on "bin/x"). The raw
// names are therefore read here, and every name that arrives cut is remembered so that entries
// reported under it are skipped: the reader cannot tell them from one that really has it.
using CutNames = std::set<std::string>;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void note_if_cut(std::string_view raw, CutNames& cut) {
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) cut.emplace(raw.substr(0, nul));
}

// The zip's names, central directory and local headers both (the reader takes the local one),
// located the way the reader locates them: the end record within the last 64 KiB, ZIP64 records
// when present, offsets shifted by data prepended to the archive.
std::expected<CutNames, std::string> zip_cut_names(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, size - tail_size, tail.data(), tail.size())) return std::unexpected("cannot read the end record");
  // The last record whose comment ends the file; else (bytes appended) the last that fits.
  std::optional<std::uint64_t> eocd, fits;
  for (std::uint64_t i = tail_size >= 22 ? tail_size - 22 + 1 : 0; i-- > 0 && !eocd;) {
    if (le32(&tail[i]) != 0x06054b50) continue;
    const std::uint64_t end = i + 22 + le16(&tail[i + 20]);
    if (end == tail_size) eocd = size - tail_size + i;
    if (end <= tail_size && !fits) fits = size - tail_size + i;
  }
  if (!eocd) eocd = fits;
  if (!eocd) return std::unexpected("no end of central directory record");
  const unsigned char* e = &tail[*eocd - (size - tail_size)];
  std::uint64_t entries = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
  std::uint64_t directory_end = *eocd;  // where the central directory ends on disk
  if (*eocd >= 20) {
    unsigned char locator[20];
    if (read_at(fd, *eocd - 20, locator, sizeof locator) && le32(locator) == 0x07064b50) {
      unsigned char record[56];
      std::uint64_t at = le64(locator + 8);
      // Prepended data shifts this offset as well; the record sits right before the locator.
      if (*eocd - 20 >= 56 && read_at(fd, *eocd - 20 - 56, record, sizeof record) && le32(record) == 0x06064b50) {
        at = *eocd - 20 - 56;
      } else if (!read_at(fd, at, record, sizeof record) || le32(record) != 0x06064b50) {
        return std::unexpected("damaged ZIP64 end record");
      }
      entries = le64(record + 32);
      cd_size = le64(record + 40);
      cd_offset = le64(record + 48);
      directory_end = at;
    }
  }
  if (cd_size > directory_end) return std::unexpected("central directory larger than the archive");
  const std::uint64_t cd_start = directory_end - cd_size;
  const std::int64_t shift = static_cast<std::int64_t>(cd_start) - static_cast<std::int64_t>(cd_offset);
  CutNames cut;
  std::uint64_t at = cd_start;
  std::vector<unsigned char> header(46), variable;
  for (std::uint64_t i = 0; i < entries && at < directory_end; ++i) {
    if (!read_at(fd, at, header.data(), 46) || le32(header.data()) != 0x02014b50) {
      return std::unexpected("damaged central directory");
    }
    std::size_t name_size = le16(&header[28]), extra_size = le16(&header[30]), comment_size = le16(&header[32]);
    variable.resize(name_size + extra_size);
    if (!read_at(fd, at + 46, variable.data(), variable.size())) return std::unexpected("damaged central directory");
    note_if_cut(std::string_view(reinterpret_cast<const char*>(variable.data()), name_size), cut);
    std::uint64_t local = le32(&header[42]);
    if (local == 0xFFFFFFFF) {
      // ZIP64 extra field: the 64-bit sizes come first, each only when its 32-bit field is full.
      for (std::size_t x = name_size; x + 4 <= variable.size();) {
        std::size_t id = le16(&variable[x]), len = le16(&variable[x + 2]);
        if (id == 0x0001) {
          std::size_t skip = (le32(&header[24]) == 0xFFFFFFFF ? 8 : 0) + (le32(&header[20]) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= len && x + 4 + skip + 8 <= variable.size()) local = le64(&variable[x + 4 + skip]);
          break;
        }
        x += 4 + len;
      }
    }
    const auto local_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(local) + shift);
    unsigned char local_header[30];
    if (!read_at(fd, local_at, local_header, sizeof local_header) || le32(local_header) != 0x04034b50) {
      return std::unexpected("damaged local file header");
    }
    std::string local_name(le16(local_header + 26), '\0');
    if (!read_at(fd, local_at + 30, local_name.data(), local_name.size())) return std::unexpected("damaged local file header");
    note_if_cut(local_name, cut);
    at += 46 + name_size + extra_size + comment_size;
  }
  return cut;
}

// Watches the tar stream libarchive reads and notes the names that arrive cut: a pax "path"
// record, or a GNU long name, holding a NUL before its end (a plain header's name field ends at
// its first NUL by definition). Where headers lie depends on rules of the reader (types whose
// size is ignored, pax size records, sparse maps), so rather than walk the archive the watch
// takes every block on a 512-byte boundary that passes as such a header, data included: a block
// of data that does is only ever a crafted one, and costs no more than a name skipped.
class TarNameWatch {
 public:
  // nullopt, or the reason the names cannot be told.
  std::optional<std::string> feed(const unsigned char* p, std::size_t n, CutNames& cut) {
    while (n > 0) {
      std::size_t take = std::min(n, block_.size() - filled_);
      std::memcpy(block_.data() + filled_, p, take);
      filled_ += take;
      p += take;
      n -= take;
      if (filled_ < block_.size()) break;
      filled_ = 0;
      for (auto& c : open_) {
        c.body.append(reinterpret_cast<const char*>(block_.data()), block_.size());
      }
      std::erase_if(open_, [&](const Capture& c) {
        if (c.body.size() < c.size) return false;
        check(c, cut);
        return true;
      });
      if (auto size = extended_header_size()) {
        if (open_.size() >= kOpenLimit) return std::string("too many extended headers at once");
        open_.push_back({static_cast<char>(block_[156]), *size, {}});
        if (*size == 0) open_.pop_back();
      }
    }
    return std::nullopt;
  }

 private:
  struct Capture {
    char type;
    std::uint64_t size;
    std::string body;
  };
  // Larger extended headers are only read up to here; a name is never that long.
  static constexpr std::uint64_t kCaptureLimit = 1 << 20;
  static constexpr std::size_t kOpenLimit = 16;

  // The size of the data after a pax ('x') or GNU long name ('L') header, when the block is one.
  std::optional<std::uint64_t> extended_header_size() const {
    const char type = static_cast<char>(block_[156]);
    if (type != 'x' && type != 'L') return std::nullopt;
    std::uint64_t stored = 0;
    bool any = false;
    for (int i = 148; i < 156; ++i) {
      const unsigned char c = block_[i];
      if (c >= '0' && c <= '7') {
        stored = (stored << 3) | (c - '0');
        any = true;
      } else if (any || (c != ' ' && c != '\0')) {
        break;
      }
    }
    std::uint64_t sum = 0;
    std::int64_t signed_sum = 0;
    for (int i = 0; i < 512; ++i) {
      const unsigned char c = i >= 148 && i < 156 ? ' ' : block_[i];
      sum += c;
      signed_sum += static_cast<signed char>(c);
    }
    if (!any || (stored != sum && static_cast<std::int64_t>(stored) != signed_sum)) return std::nullopt;
    const unsigned char* f = block_.data() + 124;
    std::uint64_t size = 0;
    if (f[0] & 0x80) {
      for (int i = 4; i < 12; ++i) size = (size << 8) | f[i];
    } else {
      for (int i = 0; i < 12 && (f[i] == ' ' || (f[i] >= '0' && f[i] <= '7')); ++i) {
        if (f[i] != ' ') size = (size << 3) | static_cast<std::uint64_t>(f[i] - '0');
      }
    }
    return std::min(size, kCaptureLimit);
  }

  static void check(const Capture& c, CutNames& cut) {
    std::string_view body = std::string_view(c.body).substr(0, static_cast<std::size_t>(c.size));
    if (c.type == 'L') {
      auto end = body.find_last_not_of('\0');
      note_if_cut(end == std::string_view::npos ? std::string_view() : body.substr(0, end + 1), cut);
      return;
    }
    // Records "LEN key=value\n", LEN counting the whole record.
    while (!body.empty()) {
      auto space = body.find(' ');
      if (space == std::string_view::npos || space > 20) return;
      std::uint64_t len = 0;
      for (char c : body.substr(0, space)) {
        if (c < '0' || c > '9') return;
        len = len * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (len <= space + 1 || len > body.size()) return;
      std::string_view record = body.substr(space + 1, static_cast<std::size_t>(len) - space - 1);
      if (record.ends_with('\n')) record.remove_suffix(1);
      if (record.starts_with("path=")) note_if_cut(record.substr(5), cut);
      body.remove_prefix(static_cast<std::size_t>(len));
    }
  }

  std::array<unsigned char, 512> block_{};
  std::size_t filled_ = 0;
  std::vector<Capture> open_;
};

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
      archive_read_support_format_zip_seekable(a_.get());
      rc = archive_read_open_fd(a_.get(), fd_.get(), kReadBlock);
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
    auto cut = zip_cut_names(fd_.get());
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
    if (archive_entry_hardlink(e) != nullptr || parts.empty()) {
      ++report.skipped;
      continue;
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
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      off_t at = static_cast<off_t>(offset);
      while (left > 0) {
        ssize_t n = ::pwrite(out.get(), p, left, at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(with_cause(m.write, error_text(errno)));
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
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
