/*
 * Tests swap_into_install, which moves the top-level entries of a staged folder into an install
 * folder and moves each old entry it replaces into a backup folder. Every move goes through an
 * InstallFiles rename hook. FailingFiles makes chosen moves fail by their call number, and
 * Recording logs each move. Layout builds the same three folders for each test. The tests check
 * which entries are replaced and which are kept, the order of the moves, the full restore after
 * any single failed move, and that the backup is kept and named when a move back fails too.
 */
#include "updater/install_swap.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.hpp"
#include "tests/updater/updater_fixtures.hpp"

using namespace kembry::updater;
using namespace kembry::test;
namespace fs = std::filesystem;

namespace {

// Renames normally, except the numbered ones (counted from 1), which fail with EIO.
class FailingFiles final : public InstallFiles {
 public:
  explicit FailingFiles(std::set<int> failing) : failing_(std::move(failing)) {}
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // The counter is raised before the lookup, so the first call is number 1. `calls` also keeps
    // counting through the moves back during a rollback.
    if (failing_.count(++calls)) return std::make_error_code(std::errc::io_error);
    return InstallFiles::rename(from, to);
  }
  int calls = 0;

 private:
  std::set<int> failing_;
};

// The folder paths are declared after `dir`, so they are initialized after it and can be built
// from it.
struct Layout {
  TempDir dir;
  fs::path install = dir / "install";
  fs::path staged = dir / "new";
  fs::path backup = dir / "old";

  // The install holds a user file, notes.txt, that has no staged counterpart, and the staged tree
  // has a lib folder that the install lacks.
  Layout() {
    write_file(install / "kembry", "old program");
    write_file(install / "share/kembry/version.txt", "0.1.4");
    write_file(install / "share/kembry/old-only.txt", "gone after the update");
    write_file(install / "notes.txt", "the user's own file");
    fs::create_symlink("kembry", install / "kembry-link");
    write_file(staged / "kembry", "new program");
    write_file(staged / "share/kembry/version.txt", "0.1.5");
    write_file(staged / "lib/libnew.so", "new library");
    fs::create_symlink("kembry", staged / "kembry-link");
    fs::create_directory(backup);
  }
};

TEST(InstallSwap, ReplacesTheNamedEntriesAndKeepsTheRest) {
  Layout l;
  std::vector<std::string> order;
  class Recording final : public InstallFiles {
   public:
    explicit Recording(std::vector<std::string>& order) : order_(order) {}
    std::error_code rename(const fs::path& from, const fs::path& to) override {
      // Each move is logged as "entry name>destination folder name", for example "share>old".
      order_.push_back(from.filename().string() + ">" + to.parent_path().filename().string());
      return InstallFiles::rename(from, to);
    }
    std::vector<std::string>& order_;
  } files(order);
  // An entry that already exists in the install costs two moves, out to old and then in from new,
  // while lib costs one. That makes seven moves, with the program last.
  auto r = swap_into_install(l.staged, l.install, l.backup, "kembry", files);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(l.install / "kembry"), "new program");
  EXPECT_EQ(read_file(l.install / "share/kembry/version.txt"), "0.1.5");
  EXPECT_FALSE(fs::exists(l.install / "share/kembry/old-only.txt"));  // `share` is replaced as a whole
  EXPECT_EQ(read_file(l.install / "lib/libnew.so"), "new library");
  EXPECT_EQ(read_file(l.install / "notes.txt"), "the user's own file");
  EXPECT_EQ(read_file(l.backup / "kembry"), "old program");
  // The program moves last.
  EXPECT_EQ(order, (std::vector<std::string>{"kembry-link>old", "kembry-link>install", "lib>install", "share>old",
                                             "share>install", "kembry>old", "kembry>install"}));
}

TEST(InstallSwap, AFailedMovePutsEverythingBack) {
  // Every one of the seven moves fails in turn; each time the install is as it was.
  for (int failing = 1; failing <= 7; ++failing) {
    Layout l;
    auto before = folder_picture(l.install);
    auto staged_before = folder_picture(l.staged);
    FailingFiles files({failing});
    auto r = swap_into_install(l.staged, l.install, l.backup, "kembry", files);
    ASSERT_FALSE(r) << failing;
    EXPECT_FALSE(r.error().backup_kept) << failing;
    EXPECT_TRUE(r.error().text.find("Input/output error (os error 5)") != std::string::npos) << r.error().text;
    EXPECT_EQ(folder_picture(l.install), before) << failing;
    EXPECT_EQ(folder_picture(l.staged), staged_before) << failing;
    EXPECT_TRUE(fs::is_empty(l.backup)) << failing;
  }
  Layout l;
  // Move 6 is the program's move aside; the message names the path and the OS error.
  FailingFiles files({6});
  auto r = swap_into_install(l.staged, l.install, l.backup, "kembry", files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "cannot move " + (l.install / "kembry").string() + " aside: Input/output error (os error 5)");
}

TEST(InstallSwap, WhenPuttingBackFailsTheBackupIsKeptAndNamed) {
  Layout l;
  // Move 6 (the program aside) fails, and so does the move of the old `share` back.
  FailingFiles files({6, 8});
  // The restore goes on past the failed move back: the link and lib are still restored, and only
  // share stays in the backup, so backup_kept is set and the message names the backup folder.
  auto r = swap_into_install(l.staged, l.install, l.backup, "kembry", files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().backup_kept);
  EXPECT_EQ(r.error().text, "cannot move " + (l.install / "kembry").string() +
                                " aside: Input/output error (os error 5); the previous files could not be put back "
                                "(Input/output error (os error 5)) and are kept in " +
                                l.backup.string());
  // `share` stays in the backup; everything else is back.
  EXPECT_EQ(read_file(l.backup / "share/kembry/version.txt"), "0.1.4");
  EXPECT_EQ(read_file(l.install / "kembry"), "old program");  // never moved
  EXPECT_EQ(fs::read_symlink(l.install / "kembry-link"), "kembry");
  // lib was new, so putting things back removes it from the install.
  EXPECT_FALSE(fs::exists(l.install / "lib"));
  EXPECT_EQ(read_file(l.install / "notes.txt"), "the user's own file");
}

}  // namespace
