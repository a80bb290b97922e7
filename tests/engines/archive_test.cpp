// Extraction of zip and tar.gz archives: what lands where, what never lands anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "engines/archive.hpp"
#include "engines/discovery.hpp"
#include "platform/process.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
using test::ArchiveEntry;
namespace fs = std::filesystem;

namespace {

enum class Format { zip, zip_deflate, zip64_behind_stub, tar_gz };

std::string build(Format f, const std::vector<ArchiveEntry>& entries) {
  switch (f) {
    case Format::zip: return test::make_zip(entries);
    case Format::zip_deflate: return test::make_zip(entries, {.deflate = true});
    // The names are read past the stub as libarchive reads them, or a cut one would slip by.
    case Format::zip64_behind_stub: return "#!/bin/sh\nexit 1\n" + test::make_zip(entries, {.zip64 = true});
    case Format::tar_gz: return test::make_tar_gz(entries);
  }
  return {};
}

// Every path below `root`, relative, with "/" after folders and "@" after links.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out.insert(rel + "@");
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

class Extract : public ::testing::TestWithParam<Format> {
 protected:
  // The destination sits one level down so anything that escapes it shows up beside it.
  fs::path dest() {
    fs::create_directories(dir_ / "box" / "dest");
    return dir_ / "box" / "dest";
  }
  fs::path archive(const std::vector<ArchiveEntry>& entries, const std::string& name = "a.bin") {
    test::write_file(dir_ / name, build(GetParam(), entries));
    return dir_ / name;
  }
  test::TempDir dir_;
};

}  // namespace

TEST(SafeRelativePath, NamesTable) {
  struct Case {
    std::string stored;
    std::optional<std::string> safe;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},     {"a\\b\\c", "a/b/c"},     {"a/../b", "b"},         {"./a//b/", "a/b"},
      {"../x.dll", std::nullopt}, {"a/../../b", std::nullopt}, {"/b", std::nullopt}, {"\\b", std::nullopt},
      {"C:b", std::nullopt},      {"c:\\b", std::nullopt},  {"\\\\srv\\share\\x", std::nullopt},
      {"..", std::nullopt},       {"a/..", ""},             {"1:b", "1:b"},
      // Control characters, NUL among them, make a name unsafe; other characters do not.
      {std::string("bin/x\0.txt", 11), std::nullopt}, {"a\nb", std::nullopt}, {"a\x01", std::nullopt},
      {"a\tb", std::nullopt},    {"a\x7f", std::nullopt}, {"a\xc2\x85" "b", std::nullopt},  // U+0085
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},  {"模板/x", "模板/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_path(c.stored), c.safe) << c.stored;
}

TEST(LinkTarget, StaysInsideTable) {
  struct Case {
    std::string link, target;
    bool inside;
  } cases[] = {
      {"lib/libfoo.so", "libfoo.so.1", true},    {"bin/libfoo.so", "../lib/libfoo.so.1", true},
      {"a/b/c", "../../x", true},                {"top", "../x", false},
      {"a/l", "/etc/passwd", false},             {"a/l", "", false},
      {"a/l", "x/../../..", false},              {"p/q/a", "l2/..", false},  // ".." after a component
      {"a/l", "./y", true},                      {"a/b/l", "../../../etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_target_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

TEST_P(Extract, UnsafeNamesAreSkippedAndTheRestLands) {
  auto a = archive({test::file_entry("../x.dll", "x"), test::file_entry("a/../../b", "b"), test::file_entry("/abs", "c"),
                    test::file_entry("C:drive", "d"), test::file_entry("a\\b\\c.txt", "e"),
                    test::file_entry("a/../kept.txt", "f"), test::file_entry("ok.txt", "g")});
  auto d = dest();
  auto r = extract_archive(a, d);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(d), (std::set<std::string>{"a/", "a/b/", "a/b/c.txt", "kept.txt", "ok.txt"}));
  EXPECT_EQ(tree(d.parent_path()).size(), tree(d).size() + 1) << "nothing beside the destination";
  EXPECT_EQ(r->skipped, 4u);
  EXPECT_EQ(test::read_file(d / "a/b/c.txt"), "e");
}

// libarchive reports "bin/llama-server\0.txt" as "bin/llama-server": taken at its word, it would
// replace the server a first archive put there (as an import of several archives does).
TEST_P(Extract, NamesWithControlCharactersAreSkippedAndOverwriteNothing) {
  auto d = dest();
  ASSERT_TRUE(extract_archive(archive({test::file_entry("bin/llama-server", "good")}, "first.bin"), d));
  const std::string nul_name("bin/llama-server\0.txt", 21);
  auto second = extract_archive(
      archive({test::file_entry(nul_name, "evil"), test::file_entry("bin/a\nb", "n"), test::file_entry("c\x1b[31m", "e"),
               test::file_entry("ok.txt", "g")},
              "second.bin"),
      d);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->skipped, 3u);
  EXPECT_EQ(second->files, 1u);
  EXPECT_EQ(tree(d), (std::set<std::string>{"bin/", "bin/llama-server", "ok.txt"}));
  EXPECT_EQ(test::read_file(d / "bin/llama-server"), "good");

  // In one archive the reader cannot tell the two apart: both are skipped, nothing is replaced.
  auto other = dest().parent_path() / "other";
  fs::create_directories(other);
  auto both = extract_archive(archive({test::file_entry("bin/llama-server", "good"), test::file_entry(nul_name, "evil"),
                                       test::file_entry("ok.txt", "g")},
                                      "both.bin"),
                              other);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->skipped, 2u);
  EXPECT_EQ(tree(other), (std::set<std::string>{"ok.txt"}));
}

TEST_P(Extract, FilesWithoutFolderEntriesGetTheirFolders) {
  auto d = dest();
  ASSERT_TRUE(extract_archive(archive({test::file_entry("deep/er/f.txt", "1")}), d));
  EXPECT_EQ(test::read_file(d / "deep/er/f.txt"), "1");
}

TEST_P(Extract, LinksAreKeptOnlyWhenTheyStayInside) {
  auto d = dest();
  auto r = extract_archive(archive({test::file_entry("lib/libfoo.so.1.2", "so"),
                                    test::link_entry("lib/libfoo.so.1", "libfoo.so.1.2"),
                                    test::link_entry("lib/libfoo.so", "libfoo.so.1"),
                                    test::link_entry("up", "../../.."), test::link_entry("abs", "/etc"),
                                    test::link_entry("lib/sneaky", "../lib/../../x")}),
                           d);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(d), (std::set<std::string>{"lib/", "lib/libfoo.so.1.2", "lib/libfoo.so.1@", "lib/libfoo.so@"}));
  EXPECT_EQ(test::read_file(d / "lib/libfoo.so"), "so");
  EXPECT_EQ(r->links, 2u);
  EXPECT_EQ(r->skipped, 3u);
}

TEST_P(Extract, NoWriteGoesThroughALink) {
  test::TempDir outside;
  auto d = dest();
  // A link already on disk (an earlier archive of the same install) and one in this archive.
  fs::create_directory_symlink(outside.path(), d / "old");
  auto r = extract_archive(archive({test::link_entry("new", "sub"), test::file_entry("old/pwn", "1"),
                                    test::file_entry("new/pwn", "2"), test::file_entry("old", "replaced")}),
                           d);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The file entry "old" replaced the link instead of writing through it; "new" became a real
  // folder, so the link of that name was refused.
  EXPECT_EQ(test::read_file(d / "old"), "replaced");
  EXPECT_FALSE(fs::is_symlink(d / "new"));
  EXPECT_EQ(test::read_file(d / "new/pwn"), "2");
}

TEST_P(Extract, ExecutableBitsSurviveAndTheServerRuns) {
  auto d = dest();
  ASSERT_TRUE(extract_archive(archive({test::file_entry("bin/llama-server", test::fake_server_script("ok"), 0755),
                                       test::file_entry("bin/readme.txt", "r", 0644)}),
                              d));
  struct stat st;
  ASSERT_EQ(::stat((d / "bin/llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((d / "bin/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto run = platform::run_process({.program = (d / "bin/llama-server").string(), .args = {"--version"}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "ok --version\n");
}

TEST_P(Extract, LinkLoopsAndLinksToFoldersDoNotTrapTheSearch) {
  auto d = dest();
  ASSERT_TRUE(extract_archive(archive({test::file_entry("x/llama-server", "s", 0755), test::link_entry("a/l1", "l2"),
                                       test::link_entry("a/l2", "l1"), test::link_entry("a/top", "..")}),
                              d));
  EXPECT_TRUE(fs::is_symlink(d / "a/top"));
  auto found = find_llama_server(d, linux_rules());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, d / "x/llama-server");
}

TEST_P(Extract, ANonArchiveFailsBeforeAnyWrite) {
  test::write_file(dir_ / "junk.zip", std::string(4096, 'j'));
  auto d = dest();
  auto r = extract_archive(dir_ / "junk.zip", d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ZIP 文件损坏或格式不支持：")) << r.error();
  EXPECT_TRUE(fs::is_empty(d));
  auto missing = extract_archive(dir_ / "none.zip", d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打开 ZIP 文件失败：No such file or directory (os error 2)");
}


INSTANTIATE_TEST_SUITE_P(Formats, Extract,
                         ::testing::Values(Format::zip, Format::zip_deflate, Format::zip64_behind_stub, Format::tar_gz),
                         [](const auto& info) {
                           switch (info.param) {
                             case Format::zip: return std::string("zip_stored");
                             case Format::zip_deflate: return std::string("zip_deflate");
                             case Format::zip64_behind_stub: return std::string("zip64_behind_stub");
                             default: return std::string("tar_gz");
                           }
                         });

TEST(ExtractIntegrity, CorruptDataIsNeverReportedAsSuccess) {
  test::TempDir dir;
  fs::create_directories(dir / "d1");
  fs::create_directories(dir / "d2");
  std::string content(100000, 'z');
  for (bool deflate : {false, true}) {
    test::write_file(dir / "crc.zip",
                     test::make_zip({test::file_entry("f.bin", content)}, {.deflate = deflate, .bad_crc_entry = 0}));
    auto r = extract_archive(dir / "crc.zip", dir / "d1");
    ASSERT_FALSE(r) << "deflate=" << deflate;
    EXPECT_TRUE(r.error().starts_with("解压文件失败：")) << r.error();
  }
  // A deflated entry one byte shorter than both of its headers declare; the library's text
  // ends in a line break, the message does not.
  std::string sized = test::make_zip({test::file_entry("f.bin", content)}, {.deflate = true});
  auto declare_one_more = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(sized[at + i]);
    ++v;
    for (int i = 0; i < 4; ++i) sized[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  ASSERT_EQ(sized.substr(0, 4), std::string("PK\x03\x04", 4));
  declare_one_more(22);
  auto central = sized.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  declare_one_more(central + 24);
  test::write_file(dir / "size.zip", sized);
  auto wrong_size = extract_archive(dir / "size.zip", dir / "d1");
  ASSERT_FALSE(wrong_size);
  EXPECT_TRUE(wrong_size.error().starts_with("解压文件失败：")) << wrong_size.error();
  EXPECT_FALSE(wrong_size.error().ends_with("\n")) << wrong_size.error();
  // A gzip trailer whose CRC-32 does not match the data; incompressible data, so the trailer is
  // read only after the tar reader has seen its end.
  std::string noise(700000, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  std::string tgz = test::make_tar_gz({test::file_entry("f.bin", noise)});
  tgz[tgz.size() - 8] ^= 0x55;
  test::write_file(dir / "crc.tar.gz", tgz);
  auto r = extract_archive(dir / "crc.tar.gz", dir / "d2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("incorrect data check"), std::string::npos) << r.error();
  // Cut short in the middle of the data.
  std::string cut = test::make_tar_gz({test::file_entry("f.bin", std::string(300000, 'q'))});
  test::write_file(dir / "cut.tar.gz", cut.substr(0, cut.size() / 2));
  EXPECT_FALSE(extract_archive(dir / "cut.tar.gz", dir / "d2"));
}

TEST(ExtractIntegrity, DamagedZipDirectoryFailsBeforeAnyWrite) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  std::string zip = test::make_zip({test::file_entry("a.txt", "a"), test::file_entry("b.txt", "b")});
  // Point the end record's directory offset past the end of the file.
  zip[zip.size() - 6] = '\x7f';
  test::write_file(dir / "bad.zip", zip);
  auto r = extract_archive(dir / "bad.zip", dir / "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ZIP 文件损坏或格式不支持：")) << r.error();
  EXPECT_TRUE(fs::is_empty(dir / "d"));
  auto size = archive_uncompressed_size(dir / "bad.zip");
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().starts_with("ZIP 文件损坏：")) << size.error();
}

TEST(ExtractIntegrity, ArchivesMadeOnWindowsCarryNoModes) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "w.zip", test::make_zip({test::file_entry("bin\\llama-server", "s"), test::dir_entry("e/")},
                                                 {.unix_made = false}));
  auto r = extract_archive(dir / "w.zip", dir / "d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "d/e"));
  auto server = find_llama_server(dir / "d", linux_rules());
  ASSERT_TRUE(server);
  ensure_executable(*server);
  struct stat st;
  ASSERT_EQ(::stat(server->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

TEST(ExtractTar, GnuLongNamesWithANulAreSkipped) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  const std::string long_name = std::string(120, 'x') + "/f.txt";
  test::write_file(dir / "g.tar.gz",
                   test::make_tar_gz({test::file_entry(std::string("bin/llama-server\0.txt", 21), "evil"),
                                      test::file_entry(long_name, "long"), test::file_entry("ok.txt", "g")},
                                     test::TarNames::gnu));
  auto r = extract_archive(dir / "g.tar.gz", dir / "d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(tree(dir / "d"), (std::set<std::string>{std::string(120, 'x') + "/", long_name, "ok.txt"}));
}

// A hard link lands when its target is a file this archive put there before it; every other
// one is skipped, and so are FIFOs.
TEST(ExtractTar, HardLinksOnlyToFilesOfTheArchiveAndNoFifos) {
  auto hard = [](std::string name, std::string target) {
    return ArchiveEntry{std::move(name), std::move(target), ArchiveEntry::Kind::hardlink, 0644};
  };
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "d/mine", "the user's");
  test::write_file(dir / "t.tgz",
                   test::make_tar_gz({hard("early", "f"), test::file_entry("f", "1", 0755), hard("h", "f"),
                                      hard("sub/h2", "./sub/../f"), hard("chain", "h"), hard("self", "self"),
                                      hard("up", "../f"), hard("abs", "/etc/passwd"), hard("none", "missing"),
                                      hard("ondisk", "mine"), test::dir_entry("dir/"), hard("todir", "dir"),
                                      test::link_entry("sym", "f"), hard("tosym", "sym"),
                                      {"p", "", ArchiveEntry::Kind::fifo, 0644}}));
  auto r = extract_archive(dir / "t.tgz", dir / "d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(dir / "d"),
            (std::set<std::string>{"f", "h", "sub/", "sub/h2", "chain", "mine", "dir/", "sym@"}));
  for (const char* name : {"h", "sub/h2", "chain"}) {
    EXPECT_EQ(test::read_file(dir / "d" / name), "1") << name;
    EXPECT_TRUE(fs::equivalent(dir / "d" / name, dir / "d/f")) << name;
  }
  EXPECT_EQ(test::read_file(dir / "d/mine"), "the user's");
  EXPECT_EQ(r->files, 4u);
  // early, self (not extracted before itself), up, abs, none, ondisk, todir, tosym, p.
  EXPECT_EQ(r->skipped, 9u);
}

// Archives as the usual tools write them, extracted entry by entry as they hold them: ZIP
// comments of any length the format allows, ZIPs behind a self-extractor's stub, ZIP64 end
// records among them, hard links of GNU tar (gnu and posix formats) and bsdtar (pax).
TEST(ExtractFormats, WhatTheArchiveHoldsLandsEntryByEntry) {
  struct Case {
    std::string what;
    // Makes the archive `to` of the folder `from`.
    std::function<void(const fs::path& from, const fs::path& to)> make;
  };
  const std::vector<ArchiveEntry> zip_entries = {test::file_entry("bin/llama-server", "s", 0755),
                                                 test::file_entry("bin/libx.so.1", "lib"), test::dir_entry("empty/"),
                                                 test::link_entry("bin/libx.so", "libx.so.1")};
  auto zip_with_comment = [&](std::size_t size, bool deflate) {
    return [=](const fs::path&, const fs::path& to) {
      std::string comment(size, 'c');
      // A comment may hold anything, the end record's signature included.
      if (size >= 4) comment.replace(size / 2, 4, "PK\x05\x06");
      test::write_file(to, test::make_zip(zip_entries, {.deflate = deflate, .comment = comment}));
    };
  };
  // 17 bytes, as a self-extractor's stub; the archive's offsets do not count them.
  const std::string stub = "#!/bin/sh\nexit 1\n";
  auto zip_behind_stub = [&](test::ZipOptions options) {
    return [=](const fs::path&, const fs::path& to) { test::write_file(to, stub + test::make_zip(zip_entries, options)); };
  };
  // Info-ZIP's zip, its output behind the stub; `adjust` makes its offsets count the stub.
  auto info_zip_behind_stub = [&](std::vector<std::string> args, bool adjust) {
    return [=](const fs::path& from, const fs::path& to) {
      const fs::path plain = to.parent_path() / "plain.zip";
      auto all = args;
      all.insert(all.end(), {"-q", "-r", "-y", plain.string(), "."});
      auto made = platform::run_process({.program = "zip", .args = all, .cwd = from});
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(made->status.success()) << made->stderr_text;
      test::write_file(to, stub + test::read_file(plain));
      if (!adjust) return;
      auto adjusted = platform::run_process({.program = "zip", .args = {"-q", "-A", to.string()}});
      ASSERT_TRUE(adjusted) << adjusted.error();
      ASSERT_TRUE(adjusted->status.success()) << adjusted->stderr_text;
    };
  };
  auto tool = [](std::string program, std::vector<std::string> args) {
    return [=](const fs::path& from, const fs::path& to) {
      auto all = args;
      all.insert(all.end(), {"-czf", to.string(), "-C", from.string(), "."});
      auto made = platform::run_process({.program = program, .args = all});
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(made->status.success()) << made->stderr_text;
    };
  };
  std::vector<Case> cases;
  for (std::size_t size : {0, 16'500, 40'000, 65'535}) {
    cases.push_back({"zip, comment of " + std::to_string(size), zip_with_comment(size, false)});
  }
  cases.push_back({"deflated zip, comment of 65535", zip_with_comment(65'535, true)});
  cases.push_back({"zip behind a stub", zip_behind_stub({})});
  cases.push_back({"ZIP64 zip behind a stub", zip_behind_stub({.zip64 = true})});
  cases.push_back({"deflated ZIP64 zip behind a stub", zip_behind_stub({.deflate = true, .zip64 = true})});
  cases.push_back({"Info-ZIP zip, ZIP64 forced, behind a stub", info_zip_behind_stub({"-fz"}, false)});
  cases.push_back({"Info-ZIP zip behind a stub, offsets adjusted", info_zip_behind_stub({}, true)});
  cases.push_back({"GNU tar, gnu format", tool("tar", {"--format=gnu"})});
  cases.push_back({"GNU tar, posix format", tool("tar", {"--format=posix"})});
  cases.push_back({"bsdtar, pax format", tool("bsdtar", {"--format", "pax"})});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path src = dir / "src";
    for (const auto& e : zip_entries) {
      if (e.kind == ArchiveEntry::Kind::directory) fs::create_directories(src / e.name);
      if (e.kind == ArchiveEntry::Kind::file) {
        test::write_file(src / e.name, e.data);
        fs::permissions(src / e.name, static_cast<fs::perms>(e.mode));
      }
      if (e.kind == ArchiveEntry::Kind::symlink) fs::create_symlink(e.data, src / e.name);
    }
    if (c.what.find("zip") == std::string::npos) fs::create_hard_link(src / "bin/libx.so.1", src / "bin/libx.so.1.0");
    c.make(src, dir / "a.bin");
    fs::create_directories(dir / "d");
    auto r = extract_archive(dir / "a.bin", dir / "d");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_EQ(tree(dir / "d"), tree(src));
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path got = dir / "d" / e.path().lexically_relative(src);
      if (e.is_symlink()) {
        EXPECT_EQ(fs::read_symlink(got), fs::read_symlink(e.path())) << got;
      } else if (e.is_regular_file()) {
        EXPECT_EQ(test::read_file(got), test::read_file(e.path())) << got;
        EXPECT_EQ(fs::status(got).permissions() & fs::perms::owner_exec,
                  fs::status(e.path()).permissions() & fs::perms::owner_exec) << got;
      }
    }
    auto size = archive_uncompressed_size(dir / "a.bin");
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, 4u);  // "s" and "lib"; a hard link holds no bytes of its own
  }
}

// ZIP64 offsets near 2^64 that no file can have: the archive is refused, nothing is written.
TEST(ExtractIntegrity, Zip64OffsetsBeyondAnyFileAreRefused) {
  struct Case {
    const char* what;
    std::uint64_t directory_offset;
    std::uint64_t local_offset;
  } cases[] = {
      {"directory offset 2^63", std::uint64_t{1} << 63, 0},
      {"directory offset 2^64 - 1", ~std::uint64_t{0}, 0},
      {"local offset 2^63", 0, std::uint64_t{1} << 63},
      {"local offset 2^64 - 1", 0, ~std::uint64_t{0}},
  };
  {
    test::TempDir dir;
    fs::create_directories(dir / "d");
    test::write_file(dir / "z.zip", test::make_zip64(test::file_entry("a.txt", "a"), 0, 0));
    auto sound = extract_archive(dir / "z.zip", dir / "d");
    ASSERT_TRUE(sound) << "the same archive with its true offsets: " << sound.error();
    EXPECT_EQ(test::read_file(dir / "d/a.txt"), "a");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::create_directories(dir / "d");
    test::write_file(dir / "z.zip", test::make_zip64(test::file_entry("a.txt", "a"), c.directory_offset, c.local_offset));
    auto r = extract_archive(dir / "z.zip", dir / "d");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ZIP 文件损坏或格式不支持：")) << r.error();
    EXPECT_TRUE(fs::is_empty(dir / "d"));
  }
}

// Crafted end records that would show libarchive a directory holding "bin/llama-server\0.txt"
// and a look at the records alone another one, or part of it: the name cut short is found, or
// the archive refused, and it replaces nothing.
TEST(ExtractIntegrity, EndRecordsNeverHideANameCutShort) {
  auto get = [](const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  auto set = [](std::string& s, std::size_t at, int bytes, std::uint64_t v) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const std::vector<ArchiveEntry> entries = {
      test::file_entry(std::string("bin/llama-server\0.txt", 21), "evil"), test::file_entry("ok.txt", "g")};
  const std::string zip = test::make_zip(entries, {.zip64 = true});
  // Local headers, the directory, the ZIP64 end record, its locator, the end record.
  const std::size_t end = zip.size() - 22, locator = end - 20, record = locator - 56;
  const std::size_t directory = get(zip, record + 48, 8);
  const std::size_t ok_entry = zip.rfind(std::string("PK\x01\x02", 4), record);
  const std::string ok_only = zip.substr(ok_entry, record - ok_entry);
  auto record_of = [&](std::uint64_t offset, std::uint64_t size) {
    std::string r = zip.substr(record, 56);
    set(r, 24, 8, 1);
    set(r, 32, 8, 1);
    set(r, 40, 8, size);
    set(r, 48, 8, offset);
    return r;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  };
  std::vector<Case> cases;
  {
    // The locator points at the first record; the one right before it holds ok.txt alone.
    std::string s = zip.substr(0, locator);
    const std::size_t second = s.size();
    s += ok_only + record_of(second, ok_only.size()) + zip.substr(locator);
    cases.push_back({"locator pointing at an earlier ZIP64 record", s, true});
  }
  {
    // libarchive passes over a record whose counts differ and takes the plain one, whose
    // directory runs over both lists.
    std::string s = zip.substr(0, record);
    const std::size_t second = s.size();
    s += ok_only;
    std::string r = record_of(second, ok_only.size());
    set(r, 24, 8, 2);
    std::string l = zip.substr(locator, 20);
    set(l, 8, 8, s.size());
    s += r + l;
    std::string e = zip.substr(end);
    set(e, 12, 4, s.size() - directory);
    s += e;
    cases.push_back({"ZIP64 record libarchive passes over", s, false});
  }
  {
    // libarchive reads the directory to its end, whatever count the end record states.
    std::string s = test::make_zip({entries[1], entries[0]});
    set(s, s.size() - 22 + 8, 2, 1);
    set(s, s.size() - 22 + 10, 2, 1);
    cases.push_back({"end record counting one entry of two", s, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::create_directories(dir / "d/bin");
    test::write_file(dir / "d/bin/llama-server", "good");
    test::write_file(dir / "z.zip", c.bytes);
    auto r = extract_archive(dir / "z.zip", dir / "d");
    EXPECT_EQ(test::read_file(dir / "d/bin/llama-server"), "good");
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("ZIP 文件损坏或格式不支持：")) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->skipped, 1u);
      EXPECT_EQ(test::read_file(dir / "d/ok.txt"), "g");
    }
  }
}

TEST(ArchiveSize, SumsUncompressedFileSizes) {
  test::TempDir dir;
  test::write_file(dir / "a.zip", test::make_zip({test::file_entry("a", std::string(1000, 'a')), test::dir_entry("d/"),
                                                  test::file_entry("d/b", std::string(24, 'b'))},
                                                 {.deflate = true}));
  test::write_file(dir / "a.tar.gz", test::make_tar_gz({test::file_entry("a", std::string(77, 'a'))}));
  EXPECT_EQ(archive_uncompressed_size(dir / "a.zip"), 1024u);
  EXPECT_EQ(archive_uncompressed_size(dir / "a.tar.gz"), 77u);
}

// Names outside ASCII land under their own names whatever locale the process runs in: UTF-8
// where the archive declares it, and a ZIP name stored without the UTF-8 flag as it is when it
// is UTF-8 already.
TEST(ExtractNames, NonAsciiNamesLandUnderTheirOwnNames) {
  const std::vector<ArchiveEntry> entries = {
      test::file_entry("构建/bin/llama-server", "s", 0755), test::file_entry("bin/模板.jinja", "t"),
      test::dir_entry("é/"), test::file_entry("é/readme.txt", "r"),
      test::link_entry("构建/bin/模板", "../../bin/模板.jinja")};
  const std::set<std::string> expected = {"bin/",     "bin/模板.jinja", "构建/",        "构建/bin/",
                                          "构建/bin/llama-server", "构建/bin/模板@", "é/", "é/readme.txt"};
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"zip with the UTF-8 flag", test::make_zip(entries)},
      {"deflated zip with the UTF-8 flag", test::make_zip(entries, {.deflate = true})},
      {"zip without the flag holding UTF-8 names", test::make_zip(entries, {.utf8_flag = false})},
      {"tar.gz", test::make_tar_gz(entries)},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::create_directories(dir / "d");
    test::write_file(dir / "a.bin", c.bytes);
    auto r = extract_archive(dir / "a.bin", dir / "d");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(tree(dir / "d"), expected) << c.what;
    EXPECT_EQ(r->skipped, 0u) << c.what;
    EXPECT_EQ(test::read_file(dir / "d/构建/bin/模板"), "t") << c.what;
    EXPECT_EQ(find_llama_server(dir / "d", linux_rules()), dir / "d/构建/bin/llama-server") << c.what;
  }
}

// Without the flag the ZIP format's own charset is CP437: bytes that are not UTF-8 are read as
// that, so the entry lands under a readable name instead of bytes no text can show.
TEST(ExtractNames, ZipNamesWithoutTheFlagThatAreNotUtf8AreReadAsCp437) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "dos.zip", test::make_zip({test::file_entry("\x82t\x82/readme.txt", "r"),
                                                    test::file_entry("caf\x82 \xe0\xe1\x9c.txt", "c")},
                                                   {.utf8_flag = false}));
  auto r = extract_archive(dir / "dos.zip", dir / "d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(dir / "d"), (std::set<std::string>{"été/", "été/readme.txt", "café αß£.txt"}));
}

// A name the archive declares UTF-8 that is not cannot be given its name: the extraction fails
// instead of leaving the entry out.
TEST(ExtractNames, AFlaggedNameThatIsNotUtf8FailsTheExtraction) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  test::write_file(dir / "bad.zip",
                   test::make_zip({test::file_entry("ok.txt", "o"), test::file_entry("bad\xff\xfe.txt", "b")}));
  auto r = extract_archive(dir / "bad.zip", dir / "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取 ZIP 文件条目失败：")) << r.error();
}
