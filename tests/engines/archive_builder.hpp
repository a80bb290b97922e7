#pragma once
// Hand-made archives for tests. Archive libraries normalise names, so they cannot write what an
// attacker would: "../x", "C:b", "a\b", "x\0.txt", links that leave, bad checksums, damaged
// directories.
#include <cstdint>
#include <string>
#include <vector>

namespace kembry::test {

struct ArchiveEntry {
  enum class Kind { file, directory, symlink, hardlink, fifo };
  std::string name;
  std::string data;  // file content, or the link target
  Kind kind = Kind::file;
  unsigned mode = 0644;
};

inline ArchiveEntry file_entry(std::string name, std::string data, unsigned mode = 0644) {
  return {std::move(name), std::move(data), ArchiveEntry::Kind::file, mode};
}
inline ArchiveEntry dir_entry(std::string name) { return {std::move(name), "", ArchiveEntry::Kind::directory, 0755}; }
inline ArchiveEntry link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), ArchiveEntry::Kind::symlink, 0777};
}

struct ZipOptions {
  bool deflate = false;
  bool unix_made = true;   // false: "made by MS-DOS", no modes (as Windows tools write them)
  int bad_crc_entry = -1;  // index of an entry whose stored CRC is wrong
  bool utf8_flag = true;   // false: names stored as bytes without the UTF-8 flag (older tools)
  std::string comment;     // the archive's comment, after the end record (65,535 bytes at most)
  // End records as for more entries than the plain one counts: a ZIP64 end record and its
  // locator, and 0xFFFF for the counts of the plain record.
  bool zip64 = false;
};
std::string make_zip(const std::vector<ArchiveEntry>& entries, const ZipOptions& options = {});

// One stored entry in a ZIP64 archive (a ZIP64 end record and locator, the local header offset
// in a ZIP64 extra field); a nonzero offset replaces the true one of the central directory or
// of the local header.
std::string make_zip64(const ArchiveEntry& entry, std::uint64_t directory_offset, std::uint64_t local_offset);

// Names longer than a header holds, or holding a NUL, go into a pax record or a GNU long name.
enum class TarNames { pax, gnu };
std::string make_tar(const std::vector<ArchiveEntry>& entries, TarNames long_names = TarNames::pax);
std::string gzip(const std::string& bytes);
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries, TarNames long_names = TarNames::pax) {
  return gzip(make_tar(entries, long_names));
}

// A script that prints its arguments; a test runs it to prove the executable bit survived.
std::string fake_server_script(const std::string& marker);

}  // namespace kembry::test
