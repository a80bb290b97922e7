/*
 * Reads the raw bytes of ZIP and tar archives to find the names that libarchive would receive cut
 * short at a NUL. For ZIP, find_zip_end_record locates the end record, locate_zip_directory turns
 * it (with any ZIP64 records) into the central directory's file position and the stub prefix, and
 * zip_cut_names walks that directory and each entry's local header. For tar, a TarNameWatch is fed
 * the stream in chunks of any size, rebuilds 512-byte blocks, and captures the data after each
 * block that passes as a pax or GNU long-name header. Every file read goes through read_at, so a
 * short read fails the step.
 */
#include "engines/archive_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/json_text.hpp"

namespace kembry::engines::archive_detail {
namespace {

// Little-endian assembly: bytes 34 12 give 0x1234; le64 joins two le32 halves, the second one
// shifted up 32 bits.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// A name holding a NUL records its part before the first NUL: "a\0b" records "a", and a name that
// starts with NUL records the empty string.
void note_if_cut(std::string_view raw, CutNames& cut) {
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) cut.emplace(raw.substr(0, nul));
}

// The end record's fixed part and its largest possible comment length bound the tail that must be
// searched.
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kLongestComment = 65535;

}  // namespace

// The offset must fit in off_t, and so must offset + size; checking size against the remaining
// room avoids overflowing the sum.
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kLargest || size > kLargest - offset) return false;
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // pread may return fewer bytes than asked; the loop advances and retries until all arrive.
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a request running past the end fails instead of looping forever.
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::optional<std::uint64_t>, std::string> find_zip_end_record(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Files shorter than the window are read whole; a file under 22 bytes leaves the loop empty and
  // yields nullopt.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndRecordSize + kLongestComment);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, size - tail_size, tail.data(), tail.size())) return std::unexpected("cannot read the end record");
  std::optional<std::uint64_t> fits;
  // Scans backwards from the last offset that can hold a whole record. With a 100-byte file and no
  // comment, i starts at 78; a signature there gives end = 78 + 22 + 0 = 100, equal to tail_size,
  // so offset 78 is returned at once.
  for (std::uint64_t i = tail_size >= kEndRecordSize ? tail_size - kEndRecordSize + 1 : 0; i-- > 0;) {
    if (le32(&tail[i]) != 0x06054b50) continue;
    const std::uint64_t end = i + kEndRecordSize + le16(&tail[i + 20]);
    if (end == tail_size) return std::optional<std::uint64_t>(size - tail_size + i);
    // Only the last fitting candidate is kept, since later ones are met first.
    if (end <= tail_size && !fits) fits = size - tail_size + i;
  }
  return fits;
}

std::expected<ZipDirectory, std::string> locate_zip_directory(int fd, std::uint64_t eocd) {
  unsigned char e[kEndRecordSize];
  if (!read_at(fd, eocd, e, sizeof e) || le32(e) != 0x06054b50) return std::unexpected("no end of central directory record");
  // Without ZIP64 the directory ends where the end record begins and its size and offset come from
  // the plain record.
  std::uint64_t end = eocd, size = le32(e + 12), stored_offset = le32(e + 16);
  // The ZIP64 records count where libarchive's reader takes them, so both read one directory:
  // a one-disk archive's locator, and a record that reader finds sound; else the plain record.
  std::optional<std::uint64_t> located;  // the ZIP64 record's offset as the locator stores it
  unsigned char locator[20];
  // The locator must sit directly in front of the end record and pass the field checks before any
  // ZIP64 record is read.
  if (eocd >= 20 && read_at(fd, eocd - 20, locator, sizeof locator) && le32(locator) == 0x07064b50 &&
      le32(locator + 4) == 0 && le32(locator + 16) == 1) {
    unsigned char record[56];
    std::uint64_t at = le64(locator + 8);
    // Prepended data shifts this offset as well; the record sits right before the locator.
    if (eocd - 20 >= 56 && read_at(fd, eocd - 20 - 56, record, sizeof record) && le32(record) == 0x06064b50) {
      at = eocd - 20 - 56;
    } else if (!read_at(fd, at, record, sizeof record) || le32(record) != 0x06064b50) {
      return std::unexpected("damaged ZIP64 end record");
    }
    const std::uint64_t record_size = le64(record + 4);
    // The record's stated length must be plausible and must not reach past the plain end record;
    // otherwise the plain record's values stay in force.
    if (record_size >= 44 && record_size <= 16384 - 12 && at + 12 + record_size <= eocd + kEndRecordSize &&
        le32(record + 16) == 0 && le32(record + 20) == 0 && le64(record + 24) == le64(record + 32)) {
      // The stored offset is kept to cross-check against the position actually used.
      located = le64(locator + 8);
      end = at;
      size = le64(record + 40);
      stored_offset = le64(record + 48);
    }
  }
  if (size > end) return std::unexpected("central directory larger than the archive");
  // Example: end 5000, size 1000 gives start 4000; a stored offset of 3900 then means a 100-byte
  // prefix.
  const ZipDirectory d{.start = end - size, .stored_offset = stored_offset};
  // libarchive takes these offsets as stored, counted from where the archive starts; with bytes
  // missing in front there is no such start, and it would read elsewhere.
  if (d.start < d.stored_offset) return std::unexpected("central directory offset beyond the directory");
  // With a 100-byte stub and the ZIP64 record found at file offset 1000, the locator must store
  // 900, since 900 + 100 = 1000.
  if (located && *located + d.prefix() != end) {
    return std::unexpected("the ZIP64 locator points away from the ZIP64 end record");
  }
  return d;
}

std::expected<CutNames, std::string> zip_cut_names(int fd, const ZipDirectory& d) {
  CutNames cut;
  std::vector<unsigned char> header(46), variable;
  // As libarchive reads it: from its start to the first end record signature, whatever the
  // records say it holds.
  for (std::uint64_t at = d.start;;) {
    unsigned char signature[4];
    if (!read_at(fd, at, signature, sizeof signature)) return std::unexpected("damaged central directory");
    // The walk ends at either end record signature, not at a count of entries, matching how the
    // reader stops.
    if (le32(signature) == 0x06054b50 || le32(signature) == 0x06064b50) break;
    if (!read_at(fd, at, header.data(), 46) || le32(header.data()) != 0x02014b50) {
      return std::unexpected("damaged central directory");
    }
    std::size_t name_size = le16(&header[28]), extra_size = le16(&header[30]), comment_size = le16(&header[32]);
    // Both lengths are 16-bit, so the buffer never exceeds 131070 bytes.
    variable.resize(name_size + extra_size);
    if (!read_at(fd, at + 46, variable.data(), variable.size())) return std::unexpected("damaged central directory");
    note_if_cut(std::string_view(reinterpret_cast<const char*>(variable.data()), name_size), cut);
    // Each ZIP64 extra field in turn supplies the 64-bit values whose 32-bit fields still read
    // 0xFFFFFFFF: the uncompressed size, the compressed size, the local header's offset.
    std::uint64_t full[3] = {le32(&header[24]), le32(&header[20]), le32(&header[42])};
    // Extra fields are walked as id, length, data; a field running past the extra area fails the
    // whole scan.
    for (std::size_t x = name_size; x + 4 <= variable.size();) {
      const std::size_t id = le16(&variable[x]), len = le16(&variable[x + 2]);
      if (x + 4 + len > variable.size()) return std::unexpected("damaged extra field");
      // Each 0xFFFFFFFF slot consumes the next 8 bytes of the field in order; fields with any
      // other id are skipped.
      for (std::size_t i = 0, used = 0; id == 0x0001 && i < 3; ++i) {
        if (full[i] != 0xFFFFFFFF) continue;
        if (used + 8 > len) return std::unexpected("damaged ZIP64 extra field");
        full[i] = le64(&variable[x + 4 + used]);
        used += 8;
      }
      x += 4 + len;
    }
    // Local offsets count from where the archive starts.
    const std::uint64_t local = full[2];
    // Rejects an offset that would wrap when the prefix is added.
    if (local > std::numeric_limits<std::uint64_t>::max() - d.prefix()) {
      return std::unexpected("local file header offset out of range");
    }
    const std::uint64_t local_at = local + d.prefix();
    unsigned char local_header[30];
    if (!read_at(fd, local_at, local_header, sizeof local_header) || le32(local_header) != 0x04034b50) {
      return std::unexpected("damaged local file header");
    }
    // The local name is checked too, because the reader uses it rather than the central one.
    std::string local_name(le16(local_header + 26), '\0');
    if (!read_at(fd, local_at + 30, local_name.data(), local_name.size())) {
      return std::unexpected("damaged local file header");
    }
    note_if_cut(local_name, cut);
    // The comment is skipped unread; it holds no name.
    at += 46 + name_size + extra_size + comment_size;
  }
  return cut;
}

// A partial block is kept in block_ and filled_ across calls, so chunk boundaries never matter.
std::optional<std::string> TarNameWatch::feed(const unsigned char* p, std::size_t n, CutNames& cut) {
  while (n > 0) {
    std::size_t take = std::min(n, block_.size() - filled_);
    std::memcpy(block_.data() + filled_, p, take);
    filled_ += take;
    p += take;
    n -= take;
    if (filled_ < block_.size()) break;
    filled_ = 0;
    for (auto& c : open_) {
      // Each open capture receives the whole block before this block is tested as a header, so a
      // header never lands in its own body but can extend an earlier capture.
      c.body.append(reinterpret_cast<const char*>(block_.data()), block_.size());
    }
    std::erase_if(open_, [&](const Capture& c) {
      // A body may exceed its size by up to 511 bytes; check trims it.
      if (c.body.size() < c.size) return false;
      check(c, cut);
      return true;
    });
    if (auto size = extended_header_size()) {
      // More than kOpenLimit overlapping captures stops the watch with a reason instead of growing
      // without bound.
      if (open_.size() >= kOpenLimit) return std::string("too many extended headers at once");
      open_.push_back({static_cast<char>(block_[156]), *size, {}});
      // A header with no data has nothing to check and is dropped at once.
      if (*size == 0) open_.pop_back();
    }
  }
  return std::nullopt;
}

// The size of the data after a pax ('x') or GNU long name ('L') header, when the block is one.
std::optional<std::uint64_t> TarNameWatch::extended_header_size() const {
  const char type = static_cast<char>(block_[156]);
  if (type != 'x' && type != 'L') return std::nullopt;
  std::uint64_t stored = 0;
  bool any = false;
  // Parses the octal checksum, skipping leading spaces and NULs and stopping at the first other
  // byte after the digits.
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
  // The sum treats the checksum field as spaces; both the unsigned and the signed sum are
  // accepted.
  for (int i = 0; i < 512; ++i) {
    const unsigned char c = i >= 148 && i < 156 ? ' ' : block_[i];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  if (!any || (stored != sum && static_cast<std::int64_t>(stored) != signed_sum)) return std::nullopt;
  const unsigned char* f = block_.data() + 124;
  std::uint64_t size = 0;
  // A high first bit marks a binary size, taken from its last eight bytes; otherwise octal digits
  // with spaces skipped, so "00000001000" gives 512.
  if (f[0] & 0x80) {
    for (int i = 4; i < 12; ++i) size = (size << 8) | f[i];
  } else {
    for (int i = 0; i < 12 && (f[i] == ' ' || (f[i] >= '0' && f[i] <= '7')); ++i) {
      if (f[i] != ' ') size = (size << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
  }
  return std::min(size, kCaptureLimit);
}

void TarNameWatch::check(const Capture& c, CutNames& cut) {
  std::string_view body = std::string_view(c.body).substr(0, static_cast<std::size_t>(c.size));
  if (c.type == 'L') {
    // Trailing NUL padding is dropped first, so only a NUL inside the name counts: "a\0b\0\0"
    // becomes "a\0b" and records "a".
    auto end = body.find_last_not_of('\0');
    note_if_cut(end == std::string_view::npos ? std::string_view() : body.substr(0, end + 1), cut);
    return;
  }
  // Records "LEN key=value\n", LEN counting the whole record.
  while (!body.empty()) {
    auto space = body.find(' ');
    // A malformed record ends parsing silently; the names already seen stay recorded.
    if (space == std::string_view::npos || space > 20) return;
    std::uint64_t len = 0;
    for (char c : body.substr(0, space)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > body.size()) return;
    std::string_view record = body.substr(space + 1, static_cast<std::size_t>(len) - space - 1);
    if (record.ends_with('\n')) record.remove_suffix(1);
    // Example: "12 path=a\0b\n" has LEN 12, space at 2, record "path=a\0b", and records "a".
    if (record.starts_with("path=")) note_if_cut(record.substr(5), cut);
    body.remove_prefix(static_cast<std::size_t>(len));
  }
}

}  // namespace kembry::engines::archive_detail
