/*
 * Exercises the local model library store directly. validate_model_library gives one message for
 * each kind of malformed document, and get_model_library and get_model_library_meta read
 * library.json and library.meta.json under an absolute root. install_downloaded_library validates
 * a downloaded body, writes temporary files and swaps them in through a file-operations object
 * that the tests replace. FailingFileOps fails one chosen write or rename, so the tests can check
 * that the old pair survives and that no temporary file is left. sync_time_text is checked around
 * the epoch.
 */
#include "models/model_library.hpp"

#include <gtest/gtest.h>

#include "tests/models/failing_file_ops.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;
namespace fs = std::filesystem;

namespace {

// Folds success and failure into one string, "ok" or the error text, so a single table of expected
// strings covers both outcomes.
std::string validation(const char* text) {
  auto r = validate_model_library(json::parse(text));
  return r ? "ok" : r.error();
}

// library_version carries surrounding spaces to show that the meta keeps it as given. Both models
// reuse quantization id Q4, which shows that duplicate quantizations are only checked within one
// model.
const char* kValid = R"({"schema_version":1,"library_version":" r1 ","updated_at":"2024","models":[
  {"id":"a","name":"A","quantizations":[{"id":"Q4","name":"q"}]},{"id":"b","name":"B","quantizations":[{"id":"Q4","name":"q"}]}]})";

}  // namespace

// schema_version must be the integer 1, so 1.0 and "1" are refused, and a top-level array or
// string fails that same check first. library_version must be a non-blank string, and model and
// quantization ids count as duplicates after trimming.
TEST(ModelLibrary, Validation) {
  struct Case {
    const char* doc;
    const char* result;
  } cases[] = {
      {kValid, "ok"},
      {R"({"schema_version":1,"library_version":"v","models":[]})", "ok"},
      {R"({"schema_version":1.0,"library_version":"v","models":[]})", "不支持的模型库 schema_version（当前仅支持 1）"},
      {R"({"schema_version":"1","library_version":"v","models":[]})", "不支持的模型库 schema_version（当前仅支持 1）"},
      {R"({"schema_version":2,"library_version":"v","models":[]})", "不支持的模型库 schema_version（当前仅支持 1）"},
      {R"([1])", "不支持的模型库 schema_version（当前仅支持 1）"},
      {R"("x")", "不支持的模型库 schema_version（当前仅支持 1）"},
      {R"({"schema_version":1,"library_version":"   ","models":[]})", "模型库缺少 library_version"},
      {R"({"schema_version":1,"library_version":3,"models":[]})", "模型库缺少 library_version"},
      {R"({"schema_version":1,"library_version":"v","models":{}})", "模型库缺少 models 数组"},
      {R"({"schema_version":1,"library_version":"v","models":[{"id":"a"}]})", "模型条目必须包含非空 id 和 name"},
      {R"({"schema_version":1,"library_version":"v","models":[7]})", "模型条目必须包含非空 id 和 name"},
      {R"({"schema_version":1,"library_version":"v","models":[{"id":"a","name":"A"},{"id":" a ","name":"B"}]})",
       "模型 ID 重复：a"},
      {R"({"schema_version":1,"library_version":"v","models":[{"id":"x","name":"X","quantizations":{}}]})",
       "模型 x 的 quantizations 必须是数组"},
      {R"({"schema_version":1,"library_version":"v","models":[{"id":"x","name":"X","quantizations":[{"id":"q"}]}]})",
       "模型 x 的量化版本必须包含 id 和 name"},
      {R"({"schema_version":1,"library_version":"v","models":[{"id":"x","name":"X","quantizations":[
         {"id":"Q4","name":"a"},{"id":"Q4 ","name":"b"}]}]})",
       "模型 x 存在重复量化 ID：Q4"},
  };
  // The document is streamed on failure so that a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(validation(c.doc), c.result) << c.doc;
}

// With no files, a default library and an empty meta object come back, and the root is created but
// left empty. A stored library must pass full validation. The meta only has to parse, so [1] is
// returned as is.
TEST(ModelLibrary, ReadingWithoutFilesGivesDefaultsAndCreatesTheRoot) {
  test::TempDir dir;
  auto root = (dir / "ModelHub").string();
  EXPECT_EQ(get_model_library(root)->dump(),
            R"({"library_version":"","models":[],"schema_version":1,"updated_at":null})");
  EXPECT_EQ(get_model_library_meta(root)->dump(), "{}");
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(get_model_library("ModelHub").error(), "模型库目录必须是绝对路径");
  test::write_file(dir / "ModelHub" / "library.json", "{");
  EXPECT_EQ(get_model_library(root).error().rfind("本地模型库 JSON 无效：", 0), 0u);
  test::write_file(dir / "ModelHub" / "library.json", R"({"schema_version":1})");
  EXPECT_EQ(get_model_library(root).error(), "模型库缺少 library_version");
  test::write_file(dir / "ModelHub" / "library.meta.json", "[1]");
  EXPECT_EQ(get_model_library_meta(root)->dump(), "[1]");
  test::write_file(dir / "ModelHub" / "library.meta.json", "x");
  EXPECT_EQ(get_model_library_meta(root).error().rfind("模型库同步信息无效：", 0), 0u);
}

TEST(ModelLibrary, InstallStoresTheBytesAndTheSortedMeta) {
  test::TempDir dir;
  // A stale library.json.previous.tmp left in the root is removed by a successful install, as the
  // later existence check shows.
  test::write_file(dir / "library.json.previous.tmp", "stale");
  auto reply = install_downloaded_library(dir.path().string(), kValid, "https://svc/api/model-library.json",
                                          real_file_ops());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(test::read_file(dir / "library.json"), kValid);
  auto meta = json::parse(test::read_file(dir / "library.meta.json"));
  EXPECT_EQ(meta["library_version"], " r1 ");
  EXPECT_EQ(meta["model_count"], 2);
  EXPECT_EQ(meta["source_url"], "https://svc/api/model-library.json");
  EXPECT_EQ(meta["updated_at"], "2024");
  EXPECT_EQ((*reply)["meta"], meta);
  EXPECT_EQ((*reply)["library"]["models"][0]["id"], "a");
  EXPECT_FALSE(fs::exists(dir / "library.json.previous.tmp"));
  // The meta is written indented by two spaces with sorted keys, so library_version is its first
  // key.
  EXPECT_EQ(test::read_file(dir / "library.meta.json").find("{\n  \"library_version\""), 0u);
  // Reads back as stored.
  EXPECT_EQ(get_model_library(dir.path().string())->dump(), json::parse(kValid).dump());
}

// Only the rename of library.meta.json.tmp fails, the second swap. The install must put both old
// files back and remove every temporary file, so the directory ends up holding exactly the old
// pair.
TEST(ModelLibrary, AFailedSecondRenameRestoresBothOldFiles) {
  test::TempDir dir;
  test::write_file(dir / "library.json", "old library");
  test::write_file(dir / "library.meta.json", "old meta");
  test::FailingFileOps ops;
  // The failure hook sees each operation name with its source and target paths and returns a
  // non-empty error_code only for the step it targets.
  ops.fail = [](std::string_view op, const fs::path& from, const fs::path&) {
    return op == "rename" && from.filename() == "library.meta.json.tmp" ? test::io_error() : std::error_code();
  };
  auto reply = install_downloaded_library(dir.path().string(), kValid, "https://svc/x", ops);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("替换本地模型库失败，已尝试恢复旧版本：", 0), 0u);
  EXPECT_EQ(test::read_file(dir / "library.json"), "old library");
  EXPECT_EQ(test::read_file(dir / "library.meta.json"), "old meta");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"library.json", "library.meta.json"}));
}

// Each case fails a step that comes before the new files take their places: writing either
// temporary file, or moving either old file aside. In every case the old contents remain and the
// directory holds only those two entries, with no backup or temporary file left over.
TEST(ModelLibrary, FailuresBeforeTheSwapLeaveTheInstalledPair) {
  struct Case {
    const char* op;
    const char* file;
    const char* prefix;
  } cases[] = {
      {"write", "library.json.download.tmp", "写入模型库临时文件失败："},
      {"write", "library.meta.json.tmp", "写入同步信息临时文件失败："},
      {"rename", "library.json", "备份旧模型库失败："},
      {"rename", "library.meta.json", "备份旧同步信息失败："},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "library.json", "old library");
    test::write_file(dir / "library.meta.json", "old meta");
    test::FailingFileOps ops;
    // The hook captures the current case by reference; it is only used inside this iteration.
    ops.fail = [&](std::string_view op, const fs::path& a, const fs::path&) {
      return op == c.op && a.filename() == c.file ? test::io_error() : std::error_code();
    };
    auto reply = install_downloaded_library(dir.path().string(), kValid, "https://svc/x", ops);
    ASSERT_FALSE(reply) << c.file;
    EXPECT_EQ(reply.error().rfind(c.prefix, 0), 0u) << reply.error();
    EXPECT_EQ(test::read_file(dir / "library.json"), "old library") << c.file;
    EXPECT_EQ(test::read_file(dir / "library.meta.json"), "old meta") << c.file;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << c.file;
  }
}

// Empty, non-object, incomplete, unparseable and duplicate-id bodies are all refused, and so is a
// relative root. Afterwards the directory still holds only the old library.json with its old
// contents.
TEST(ModelLibrary, BadBodiesChangeNothingOnDisk) {
  test::TempDir dir;
  test::write_file(dir / "library.json", "old");
  for (const char* body : {"", "[]", "{\"schema_version\":1}", "not json", "{\"schema_version\":1,\"library_version\":\"v\","
                                                                           "\"models\":[{\"id\":\"a\",\"name\":\"b\"},"
                                                                           "{\"id\":\"a\",\"name\":\"c\"}]}"}) {
    EXPECT_FALSE(install_downloaded_library(dir.path().string(), body, "https://svc/x", real_file_ops())) << body;
  }
  EXPECT_EQ(install_downloaded_library(dir.path().string(), "{", "u", real_file_ops()).error().rfind("服务器 JSON 格式错误：", 0),
            0u);
  EXPECT_EQ(install_downloaded_library("rel", kValid, "u", real_file_ops()).error(), "模型库目录必须是绝对路径");
  EXPECT_EQ(test::read_file(dir / "library.json"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The text is whole seconds since the epoch, truncated, so 1999 ms gives "1". Any time at or
// before 1970 gives "0".
TEST(ModelLibrary, SyncTimeIsZeroUpTo1970) {
  using namespace std::chrono;
  EXPECT_EQ(sync_time_text(system_clock::time_point{}), "0");
  EXPECT_EQ(sync_time_text(system_clock::time_point{} - seconds(5)), "0");
  EXPECT_EQ(sync_time_text(system_clock::time_point{} + milliseconds(1999)), "1");
}
