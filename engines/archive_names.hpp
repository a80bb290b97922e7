#pragma once
// The raw structures of the archives libarchive reads for extract_archive: where a ZIP's end
// record lies, and the names that libarchive would hand over cut short at a NUL. Internal to
// archive.cpp.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::engines::archive_detail {

// libarchive hands names over as C strings, so a name holding a NUL arrives cut short and would
// be written over the entry named by its first part ("bin/x\0.txt" lands on "bin/x"). The raw
// names are therefore read here, and every name that arrives cut is remembered so that entries
// reported under it are skipped: the reader cannot tell them from one that really has it.
using CutNames = std::set<std::string>;

// pread of exactly `size` bytes at `offset`; false on a short read, an error or an offset no
// file can have.
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// The offset of a ZIP's end of central directory record, searched for in the last 65,535 + 22
// bytes (the record and the longest comment): the last record whose comment ends the file,
// else (bytes appended) the last one that fits. nullopt when there is none.
std::expected<std::optional<std::uint64_t>, std::string> find_zip_end_record(int fd);

// Where a zip's central directory lies, from its end record at `end_record` (and the ZIP64
// records when present).
struct ZipDirectory {
  std::uint64_t start = 0;          // in the file
  std::uint64_t stored_offset = 0;  // as the archive states it
  // Bytes in front of the archive (a stub) that its offsets do not count: where the archive's
  // own offset 0 lies in the file. locate_zip_directory refuses a start before stored_offset.
  std::uint64_t prefix() const { return start - stored_offset; }
};
std::expected<ZipDirectory, std::string> locate_zip_directory(int fd, std::uint64_t end_record);

// The names of the zip, central directory and local headers both (the reader takes the local
// one), that arrive cut; offsets shifted by data prepended to the archive.
std::expected<CutNames, std::string> zip_cut_names(int fd, const ZipDirectory& directory);

// Watches the tar stream libarchive reads and notes the names that arrive cut: a pax "path"
// record, or a GNU long name, holding a NUL before its end (a plain header's name field ends at
// its first NUL by definition). Where headers lie depends on rules of the reader (types whose
// size is ignored, pax size records, sparse maps), so rather than walk the archive the watch
// takes every block on a 512-byte boundary that passes as such a header, data included: a block
// of data that does is only ever a crafted one, and costs no more than a name skipped.
class TarNameWatch {
 public:
  // nullopt, or the reason the names cannot be told.
  std::optional<std::string> feed(const unsigned char* p, std::size_t n, CutNames& cut);

 private:
  struct Capture {
    char type;
    std::uint64_t size;
    std::string body;
  };
  // Larger extended headers are only read up to here; a name is never that long.
  static constexpr std::uint64_t kCaptureLimit = 1 << 20;
  static constexpr std::size_t kOpenLimit = 16;

  std::optional<std::uint64_t> extended_header_size() const;
  static void check(const Capture& c, CutNames& cut);

  std::array<unsigned char, 512> block_{};
  std::size_t filled_ = 0;
  std::vector<Capture> open_;
};

}  // namespace kembry::engines::archive_detail
