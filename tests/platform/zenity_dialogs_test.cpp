#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/zenity_dialogs.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;

namespace {

// A zenity stand-in: records its arguments, answers with the file named "answer" and exits
// with the status in the file "status", and writes the file "complaint" to its error stream.
std::string fake_zenity(const test::TempDir& dir) {
  auto script = dir / "zenity";
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                               (dir / "args").string() + "'\ncat '" + (dir / "answer").string() +
                               "'\n[ -f '" + (dir / "complaint").string() + "' ] && cat '" + (dir / "complaint").string() +
                               "' >&2\nexit $(cat '" + (dir / "status").string() + "')\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

}  // namespace

TEST(ZenityDialogs, FolderChosenClosedOrFailed) {
  test::TempDir dir;
  auto dialogs = platform::zenity_dialogs(fake_zenity(dir));
  test::write_file(dir / "answer", "/data/模型 目录\n");
  test::write_file(dir / "status", "0");
  auto chosen = dialogs->pick_folder("选择文件夹");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->value(), "/data/模型 目录");
  EXPECT_EQ(test::read_file(dir / "args"), "--file-selection\n--\n--directory\n--\n--title=选择文件夹\n--\n");

  test::write_file(dir / "answer", "");
  test::write_file(dir / "status", "1");
  auto closed = dialogs->pick_folder("x");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value());

  test::write_file(dir / "status", "5");
  EXPECT_FALSE(dialogs->pick_folder("x"));
  EXPECT_FALSE(platform::zenity_dialogs((dir / "missing").string())->pick_folder("x"));
}

TEST(ZenityDialogs, SeveralFilesWithFiltersInAnyLetterCase) {
  test::TempDir dir;
  auto dialogs = platform::zenity_dialogs(fake_zenity(dir));
  test::write_file(dir / "answer", "/m/a.gguf\n/m/b c.GGUF\n");
  test::write_file(dir / "status", "0");
  auto files = dialogs->pick_files({"选择模型", {{"GGUF 模型文件", {"gguf"}}}, true});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->value(), (std::vector<std::filesystem::path>{"/m/a.gguf", "/m/b c.GGUF"}));
  EXPECT_EQ(test::read_file(dir / "args"),
            "--file-selection\n--\n--title=选择模型\n--\n--multiple\n--\n--separator=\n\n--\n"
            "--file-filter=GGUF 模型文件 | *.[gG][gG][uU][fF]\n--\n");
}

TEST(ZenityDialogs, EmptySelectionIsNotACancel) {
  test::TempDir dir;
  auto dialogs = platform::zenity_dialogs(fake_zenity(dir));
  platform::FilePickRequest request{"选择", {{"ZIP", {"zip"}}}, true};
  test::write_file(dir / "answer", "\n");
  test::write_file(dir / "status", "0");
  auto empty = dialogs->pick_files(request);
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->has_value()) << "confirmed";
  EXPECT_TRUE((*empty)->empty());

  test::write_file(dir / "answer", "");
  test::write_file(dir / "status", "1");
  auto cancelled = dialogs->pick_files(request);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());

  test::write_file(dir / "status", "5");
  test::write_file(dir / "complaint", "cannot open display\n");
  auto failed = dialogs->pick_files(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "zenity exit code: 5：cannot open display");
}
