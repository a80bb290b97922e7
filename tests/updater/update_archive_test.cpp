/*
 * Tests the update archive unpacker. safe_entry_name and safe_link_target are checked as pure
 * predicates over tables of names. extract_update_archive is then run on gzip tar files that
 * write_archive builds with libarchive, and on a committed fixture. write_archive emits names,
 * types and modes exactly as given, so the refusal cases can hand the extractor escaping paths,
 * absolute or climbing links, hard links and FIFOs. Every refusal must return an error with one
 * shared prefix and leave nothing beside the destination folder.
 */
#include "updater/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"
#include "tests/updater/updater_fixtures.hpp"

using namespace kembry::updater;
using namespace kembry::test;
namespace fs = std::filesystem;

namespace {

// One archive member as write_archive emits it. The type defaults to a regular file and perm to
// 0644. A non-empty hardlink makes the member a hard link to that name, whatever its type.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // file content or link target
  mode_t perm = 0644;
  std::string hardlink;
};

// A tar.gz written as given, unsafe names included.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // ASSERT_EQ inside a void helper returns only from the helper. The calling test goes on, and
  // then fails when the archive cannot be read.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // The hard link is checked first. An entry with both a type and a hardlink is therefore
    // written as a link, with no size and no data.
    if (!e.hardlink.empty()) {
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.type == AE_IFREG) {
      // Only regular files get a size; links and folders keep size zero. The size must be in the
      // header before archive_write_data writes that many bytes.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Hard-link members get no body, which matches the zero size left on them above.
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(UpdateArchive, EntryNamesAndLinkTargets) {
  struct Name {
    const char* name;
    bool safe;
  } names[] = {{"kembry", true},  {"./kembry", true}, {"share//x", true},   {"a/./b", true},
               {"./", true},      {"../x", false},    {"a/../../x", false}, {"a/..", false},
               {"/etc/x", false}, {"", false},        {"..", false}};
  // By this table, a `..` component anywhere makes a name unsafe, even `a/..`, which lands back at
  // the start. Absolute and empty names are also unsafe. Repeated slashes and `.` components are
  // accepted.
  for (const auto& n : names) EXPECT_EQ(safe_entry_name(n.name), n.safe) << n.name;

  struct Link {
    const char* entry;
    const char* target;
    bool safe;
  } links[] = {{"share/kembry/current", "version.txt", true},
               {"lib/a.so", "../lib/b.so", true},
               {"bin/kembry", "../kembry", true},
               {"x", ".", true},
               {"x", "..", false},
               {"bin/kembry", "../../kembry", false},
               {"x", "/etc/passwd", false},
               {"x", "", false},
               {"a/b", "c/../../..", false}};
  // Unlike entry names, link targets may use `..`, because they resolve from the entry's own
  // folder. `../lib/b.so` from `lib/` stays inside the root. `c/../../..` from `a/` goes into c,
  // back to a, back to the root, then one level above it.
  for (const auto& l : links) EXPECT_EQ(safe_link_target(l.entry, l.target), l.safe) << l.entry << " -> " << l.target;
}

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksWithoutSpecialBits) {
  TempDir dir;
  // Mode 04755 on the program lets the test show that the set-user-id bit is dropped while the
  // owner execute bit survives.
  write_archive(dir / "u.tar.gz", {{"kembry", AE_IFREG, "#!/bin/sh\n", 04755},
                                   {"share", AE_IFDIR, "", 0755},
                                   {"share/version.txt", AE_IFREG, "0.1.5\n"},
                                   {"share/current", AE_IFLNK, "version.txt", 0777}});
  fs::create_directory(dir / "out");
  auto r = extract_update_archive(dir / "u.tar.gz", dir / "out");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "out/kembry"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/kembry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // no set-user-id from an archive
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // The link is recreated with its relative target unchanged, and reading through it reaches the
  // file unpacked before it.
  EXPECT_EQ(fs::read_symlink(dir / "out/share/current"), "version.txt");
  EXPECT_EQ(read_file(dir / "out/share/current"), "0.1.5\n");

  // The committed fixture, as made by Python's tarfile (GNU format).
  fs::create_directory(dir / "fixture");
  r = extract_update_archive(updater_fixture("good.tar.gz"), dir / "fixture");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "fixture/share/kembry/current"), "0.1.5\n");
  EXPECT_EQ(fs::file_size(dir / "fixture/share/kembry/payload.bin"), 48u * 1024);
}

TEST(UpdateArchive, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"dot-dot name",
       {{"kembry", AE_IFREG, "x"}, {"../escaped.txt", AE_IFREG, "out"}},
       "the entry `../escaped.txt` would be written outside the install folder"},
      {"inner dot-dot",
       {{"a/../../escaped.txt", AE_IFREG, "out"}},
       "the entry `a/../../escaped.txt` would be written outside the install folder"},
      {"absolute name",
       {{"/tmp/escaped.txt", AE_IFREG, "out"}},
       "the entry `/tmp/escaped.txt` would be written outside the install folder"},
      {"absolute link",
       {{"passwd", AE_IFLNK, "/etc/passwd", 0777}},
       "the link `passwd` points outside the install folder"},
      {"climbing link", {{"up", AE_IFLNK, "../..", 0777}}, "the link `up` points outside the install folder"},
      // Each target alone stays inside; through the first link the second leaves.
      {"link through link",
       {{"d1", AE_IFDIR, "", 0755},
        {"d1/d2", AE_IFDIR, "", 0755},
        {"d1/d2/top", AE_IFLNK, "../..", 0777},
        {"d1/d2/w", AE_IFLNK, "top/..", 0777}},
       "the link `d1/d2/w` points outside the install folder"},
      {"write through a link", {{"lib", AE_IFLNK, ".", 0777}, {"lib/x", AE_IFREG, "x"}}, ""},
      {"hard link", {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", 0644, "a"}}, "the entry `b` is a hard link"},
      {"fifo", {{"pipe", AE_IFIFO, ""}}, "the entry `pipe` is neither a file, a folder nor a link"},
  };
  // Each case gets a fresh TempDir, with the destination two levels down. An escape by one `..`
  // lands in `install`, and an escape by two lands in the temp root; both places are checked
  // below.
  for (const auto& c : cases) {
    TempDir dir;
    write_archive(dir / "u.tar.gz", c.entries);
    fs::create_directory(dir / "install");
    fs::create_directory(dir / "install/out");
    auto r = extract_update_archive(dir / "u.tar.gz", dir / "install/out");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("the update archive cannot be unpacked: ")) << c.what << ": " << r.error();
    // An empty expected error means only the prefix is checked, which leaves the exact message
    // open for the write-through-a-link case.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), "the update archive cannot be unpacked: " + c.error) << c.what;
    }
    // Nothing beside the destination.
    EXPECT_FALSE(fs::exists(dir / "install/escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "install/x")) << c.what;
  }
  TempDir dir;
  fs::create_directory(dir / "out");
  // Bytes that are neither gzip nor tar must fail with the same prefix, not with some other error.
  write_file(dir / "bad.tar.gz", "not an archive at all");
  auto r = extract_update_archive(dir / "bad.tar.gz", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the update archive cannot be unpacked: ")) << r.error();
}

}  // namespace
