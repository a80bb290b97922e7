/*
 * Writes ZIP, ZIP64, tar and gzip archives byte by byte so tests control every header field,
 * including names and checksums that library writers would not produce. Integers go out
 * little-endian through put16, put32 and put64. make_zip appends each local header and its data to
 * out while building the central directory in a separate string, then appends that directory and
 * the end records. Tar entries are 512-byte ustar blocks, with long names carried by a preceding
 * pax or GNU entry, and gzip wraps any bytes using zlib.
 */
#include "tests/engines/archive_builder.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kembry::test {
namespace {

// Low byte first: put16(s, 0x1234) appends 0x34 then 0x12.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Low 32 bits first, then high.
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// The ZIP64 end record of a one-disk archive and the locator that points at it.
void put_zip64_end(std::string& out, std::uint64_t entries, std::uint64_t directory_size,
                   std::uint64_t directory_offset) {
  // Taken before writing, so the locator written after the record can point back at its start.
  const std::uint64_t record_offset = out.size();
  put32(out, 0x06064b50);
  // The size of the rest of the record after its signature and this field: 2+2+4+4+8+8+8+8 = 44
  // bytes, the fields written next.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, directory_size);
  put64(out, directory_offset);
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, record_offset);
  put32(out, 1);
}

// Negative windowBits makes zlib omit its own header and checksum, giving the bare deflate stream
// that ZIP's method 8 stores. The output is sized from deflateBound so one Z_FINISH call
// completes; any other outcome throws.
std::string raw_deflate(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Most significant digit first, zero-padded to width-1 so the field's last byte stays NUL:
// octal(0644, 8) yields "0000644". A value needing more digits is not cut here; put_field
// truncates it to the field width.
std::string octal(std::uint64_t v, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v);
  if (digits.size() < width - 1) digits.insert(0, width - 1 - digits.size(), '0');
  return digits;
}

// Copies at most width bytes and writes no terminator; callers rely on the block being zeroed
// beforehand.
void put_field(char* block, std::size_t at, std::size_t width, const std::string& value) {
  std::memcpy(block + at, value.data(), std::min(width, value.size()));
}

}  // namespace

std::string make_zip(const std::vector<ArchiveEntry>& entries, const ZipOptions& options) {
  std::string out, central;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const bool is_dir = e.kind == ArchiveEntry::Kind::directory;
    const std::string& content = e.data;
    // The CRC covers the uncompressed content and goes into both the local and the central header.
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    // The default of -1 matches no index, so unless a test names an entry every CRC is correct.
    if (static_cast<int>(i) == options.bad_crc_entry) crc ^= 0xdeadbeef;
    // Directories and empty files are always stored, even with deflate on.
    bool deflated = options.deflate && !is_dir && !content.empty();
    std::string stored = deflated ? raw_deflate(content) : content;
    std::uint16_t method = deflated ? 8 : 0;
    // Recorded before the local header is written; the central entry points back to it.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, options.utf8_flag ? 0x0800 : 0);  // bit 11: names are UTF-8
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Compressed size, then uncompressed size; the two are equal when the entry is stored.
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(content.size()));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;

    // Unix file-type bits OR'd with the entry's mode go in the high 16 bits of the external
    // attributes, but only when unix_made; hardlink and fifo entries keep the regular-file bits.
    std::uint32_t type_bits = 0100000;
    if (is_dir) type_bits = 0040000;
    if (e.kind == ArchiveEntry::Kind::symlink) type_bits = 0120000;
    std::uint32_t external = options.unix_made ? ((type_bits | e.mode) << 16) : 0;
    // Set whether or not unix_made holds, so archives written without modes still mark their
    // directories.
    if (is_dir) external |= 0x10;
    put32(central, 0x02014b50);
    // The high byte is 3 only when unix_made, which pairs with the Unix modes written into the
    // external attributes.
    put16(central, static_cast<std::uint16_t>((options.unix_made ? 3 << 8 : 0) | 20));
    put16(central, 20);
    put16(central, options.utf8_flag ? 0x0800 : 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, static_cast<std::uint32_t>(content.size()));
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  // The central directory starts right after the last entry's data.
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  if (options.zip64) put_zip64_end(out, entries.size(), central.size(), cd_offset);
  // With zip64 the plain record's counts are 0xFFFF, sending a reader to the ZIP64 record for the
  // real count; the directory size and offset stay real 32-bit values.
  const auto count = static_cast<std::uint16_t>(options.zip64 ? 0xFFFF : entries.size());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  // Comment length, then the comment bytes as the last bytes of the archive.
  put16(out, static_cast<std::uint16_t>(options.comment.size()));
  out += options.comment;
  return out;
}

std::string make_zip64(const ArchiveEntry& entry, std::uint64_t directory_offset, std::uint64_t local_offset) {
  const std::string& content = entry.data;
  std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  std::string out;
  // One stored entry: method 0, and both size fields hold the content size.
  put32(out, 0x04034b50);
  put16(out, 45);
  put16(out, 0x0800);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(content.size()));
  put32(out, static_cast<std::uint32_t>(content.size()));
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  put16(out, 0);
  out += entry.name;
  out += content;

  std::string central;
  put32(central, 0x02014b50);
  put16(central, (3 << 8) | 45);
  put16(central, 45);
  put16(central, 0x0800);
  put16(central, 0);
  put16(central, 0);
  put16(central, 0x21);
  put32(central, crc);
  put32(central, static_cast<std::uint32_t>(content.size()));
  put32(central, static_cast<std::uint32_t>(content.size()));
  put16(central, static_cast<std::uint16_t>(entry.name.size()));
  put16(central, 12);  // the ZIP64 extra field: the local header offset alone
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, (0100000u | entry.mode) << 16);
  // 0xFFFFFFFF defers the local header offset to the ZIP64 extra field appended after the name.
  put32(central, 0xFFFFFFFF);
  central += entry.name;
  // Header id 0x0001 and 8 data bytes, 12 bytes with its 4-byte header, matching the extra length
  // above. local_offset is written as passed; 0 is also the true offset, since the entry starts
  // the archive.
  put16(central, 0x0001);
  put16(central, 8);
  put64(central, local_offset);

  const std::uint64_t cd_offset = out.size();
  out += central;
  // A zero directory_offset means the true one; the plain end record below always carries the true
  // offset.
  put_zip64_end(out, 1, central.size(), directory_offset ? directory_offset : cd_offset);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

namespace {

// "LEN key=value\n", LEN counting the whole record.
std::string pax_record(const std::string& key, const std::string& value) {
  std::string body = key + "=" + value + "\n";
  // The length counts its own digits, so it is iterated to a fixed point. For key "path" and value
  // "abc" the body is 9 bytes: starting at 11, 2+1+9 = 12 differs, so retry with 12, where 2+1+9 =
  // 12 holds, giving "12 path=abc\n".
  std::size_t len = body.size() + 2;
  while (std::to_string(len).size() + 1 + body.size() != len) len = std::to_string(len).size() + 1 + body.size();
  return std::to_string(len) + " " + body;
}

// One header block and its data, padded to whole blocks.
void append_tar_entry(std::string& out, const std::string& name, char type, unsigned mode, const std::string& data,
                      const std::string& link) {
  char block[512] = {};
  put_field(block, 0, 100, name);
  // Numeric fields are NUL-terminated octal; uid and gid are 0 and the modification time is fixed,
  // so the same entries always give the same bytes.
  put_field(block, 100, 8, octal(mode, 8));
  put_field(block, 108, 8, octal(0, 8));
  put_field(block, 116, 8, octal(0, 8));
  put_field(block, 124, 12, octal(data.size(), 12));
  put_field(block, 136, 12, octal(1700000000, 12));
  block[156] = type;
  put_field(block, 157, 100, link);
  // Eight bytes: "ustar" with its NUL, then "00".
  std::memcpy(block + 257, "ustar\0" "00", 8);
  // The checksum is summed with its own field as spaces, so that field is filled with spaces
  // before summing.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  // Sums all 512 header bytes as unsigned values.
  for (unsigned char c : block) sum += c;
  // Six octal digits, then the NUL and space below fill the eight-byte field.
  put_field(block, 148, 8, octal(sum, 7));
  block[154] = '\0';
  block[155] = ' ';
  out.append(block, 512);
  out += data;
  // Pads data to a 512-byte boundary: 700 bytes get 324 zeros and 512 bytes get none, since the
  // outer % 512 turns a full 512 into 0.
  out.append((512 - data.size() % 512) % 512, '\0');
}

}  // namespace

std::string make_tar(const std::vector<ArchiveEntry>& entries, TarNames long_names) {
  std::string out;
  for (const auto& e : entries) {
    std::string name = e.name;
    // A name the header field cannot hold goes before it, as a pax record or a GNU long name.
    if (name.size() > 100 || name.find('\0') != std::string::npos) {
      if (long_names == TarNames::pax) {
        append_tar_entry(out, "PaxHeader/entry", 'x', 0644, pax_record("path", name), "");
      } else {
        // The GNU long name is stored with a trailing NUL.
        append_tar_entry(out, "././@LongLink", 'L', 0644, name + '\0', "");
      }
      // The header proper gets a fixed placeholder, since the full name is already carried by the
      // extra entry before it.
      name = "long-named";
    }
    char type = '0';
    switch (e.kind) {
      case ArchiveEntry::Kind::file: type = '0'; break;
      case ArchiveEntry::Kind::directory: type = '5'; break;
      case ArchiveEntry::Kind::symlink: type = '2'; break;
      case ArchiveEntry::Kind::hardlink: type = '1'; break;
      case ArchiveEntry::Kind::fifo: type = '6'; break;
    }
    bool has_data = e.kind == ArchiveEntry::Kind::file;
    // Only regular files carry data; every other kind puts e.data in the link-name field, which is
    // empty for a directory made by dir_entry.
    append_tar_entry(out, name, type, e.mode, has_data ? e.data : "", has_data ? "" : e.data);
  }
  // Two zero blocks end the archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to windowBits makes zlib write a gzip header and trailer around the deflate stream.
  // The output is sized from deflateBound plus spare bytes so one Z_FINISH call completes.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("gzip init");
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("gzip");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A POSIX sh script that echoes the marker followed by all its arguments.
std::string fake_server_script(const std::string& marker) {
  return "#!/bin/sh\necho \"" + marker + " $*\"\n";
}

}  // namespace kembry::test
