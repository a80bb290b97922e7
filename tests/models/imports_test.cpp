/*
 * Tests importing models from the user's own files: single GGUF files placed into a model's
 * resource folder with a resource map entry, and whole Transformers folders copied or moved under
 * the store's Transformers folder. FileOps subclasses inject failures such as a cross-file-system
 * rename, a full disk or a stall, and the tests check that each failure leaves the source intact
 * and no half-written target behind. A forked child killed mid-copy shows that staging folders
 * named with ".kembry-tmp-" are swept by a retry or by a model deletion. The manifest writer, the
 * file picker reply, long names and the refusal while a download holds the target's partial file
 * are covered too.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/download_control.hpp"
#include "models/gguf_import.hpp"
#include "models/resource_status.hpp"
#include "models/resource_layout.hpp"
#include "models/transformers_folder.hpp"
#include "platform/dialogs.hpp"
#include "tests/models/failing_file_ops.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;
namespace fs = std::filesystem;

namespace {

// Each store lives in a temporary folder: sources are written under src, and the model store is
// ModelHub beside them.
struct Store {
  test::TempDir dir;
  fs::path root = dir / "ModelHub";
  fs::path source(const std::string& name, const std::string& bytes = "GGUF....") {
    auto p = dir / "src" / name;
    test::write_file(p, bytes);
    return p;
  }
  GgufImportRequest request(const fs::path& source, std::string mode = "copy", std::string type = "main") {
    // The fourth field is not what the target is named after; the tests expect the source's own
    // file name in the reply and in the map.
    return {root.string(), "org/m", "Q4", "other.gguf", std::move(type), source.string(), std::move(mode)};
  }
};

// Writes part of the file, then fails, as a full disk would. Moves of a source are treated as
// crossing file systems, so they copy too.
class HalfCopy : public FileOps {
 public:
  std::error_code rename_new(const fs::path& from, const fs::path& to) override {
    // Renames of a staging temporary still work, so only the move of the source itself falls back
    // to copying.
    if (from.string().find(".kembry-tmp-") == std::string::npos) return {EXDEV, std::system_category()};
    return FileOps::rename_new(from, to);
  }
  std::error_code copy_file(const fs::path& from, const fs::path& to) override {
    // Three bytes reach the target before the error, so a test can see whether the partial copy is
    // cleaned up.
    test::write_file(to, test::read_file(from).substr(0, 3));
    return {ENOSPC, std::system_category()};
  }
};

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  // Paths come back relative to the folder and sorted, with directories as entries of their own; a
  // missing folder gives an empty list.
  for (auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ScriptedDialogs : public platform::Dialogs {
 public:
  platform::PickedFiles answer;
  std::optional<platform::FilePickRequest> seen;
  // Only file picking is scripted; folder picking here always reports no choice.
  std::expected<std::optional<fs::path>, std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::expected<platform::PickedFiles, std::string> pick_files(const platform::FilePickRequest& r) override {
    // The request is kept so the test can check the filters the import asked for.
    seen = r;
    return answer;
  }
};

}  // namespace

TEST(GgufImport, CopiesIntoTheResourcePlaceAndRecordsTheName) {
  Store s;
  auto src = s.source("q4.gguf", "GGUF1234");
  auto reply = import_gguf_file(s.request(src));
  ASSERT_TRUE(reply) << reply.error();
  // The slash in "org/m" becomes an underscore in the folder name, and main resources go to
  // Quantizations.
  auto target = s.root / "org_m" / "Quantizations" / "q4.gguf";
  EXPECT_EQ(reply->dump(), json({{"filename", "q4.gguf"},
                                 {"import_mode", "copy"},
                                 {"path", target.string()},
                                 {"size_bytes", 8},
                                 {"source_url", nullptr}})
                               .dump());
  EXPECT_EQ(test::read_file(target), "GGUF1234");
  EXPECT_TRUE(fs::exists(src));
  auto map = json::parse(test::read_file(s.root / "org_m" / "Shared" / ".resource-map.json"));
  // The map key joins resource type and resource id as "main:Q4" and holds the stored file name.
  EXPECT_EQ(map["main:Q4"], "q4.gguf");
  EXPECT_EQ(names_below(s.root / "org_m" / "Quantizations"), std::vector<std::string>{"q4.gguf"});

  auto again = import_gguf_file(s.request(s.source("q4.gguf", "other")));
  ASSERT_FALSE(again);
  // A second import onto an existing target is refused with its path in the message, and the
  // stored bytes stay unchanged.
  EXPECT_EQ(again.error(), "目标文件已存在：" + target.string());
  EXPECT_EQ(test::read_file(target), "GGUF1234");
}

TEST(GgufImport, RefusalsInTheirOrder) {
  Store s;
  // The mode check comes first: "Copy" in the wrong letter case is refused before the missing
  // source is noticed.
  EXPECT_EQ(import_gguf_file(s.request(s.dir / "missing.gguf", "Copy")).error(), "导入方式无效");
  fs::create_directories(s.dir / "src" / "x.gguf");
  // A directory at the source path counts as no file at all.
  EXPECT_EQ(import_gguf_file(s.request(s.dir / "src" / "x.gguf")).error(), "所选文件不存在");
  EXPECT_EQ(import_gguf_file(s.request(s.dir / "src" / "none.gguf")).error(), "所选文件不存在");
  // The name must end in ".gguf" after a non-empty stem; a partial download, another extension, a
  // bare ".gguf" and "gguf" are all refused.
  for (const char* name : {"model.gguf.part", "model.bin", ".gguf", "gguf"}) {
    EXPECT_EQ(import_gguf_file(s.request(s.source(name))).error(), "第一阶段仅支持导入 GGUF 文件") << name;
  }
  // A name that is not valid UTF-8 has its own refusal.
  EXPECT_EQ(import_gguf_file(s.request(s.source("bad\xff.gguf"))).error(), "文件名无效");
  auto relative = s.request(s.source("a.gguf"));
  relative.model_root = "ModelHub";
  EXPECT_EQ(import_gguf_file(relative).error(), "模型存储目录必须是绝对路径");
  EXPECT_EQ(import_gguf_file(s.request(s.source("a.gguf"), "copy", "lora")).error(), "不支持的模型资源类型");
  // None of the refusals created the store folder.
  EXPECT_FALSE(fs::exists(s.root));
}

TEST(GgufImport, AnyLetterCaseAndTheTransformersPlace) {
  Store s;
  auto reply = import_gguf_file(s.request(s.source("MODEL.GGUF"), "copy", "transformers"));
  ASSERT_TRUE(reply) << reply.error();
  // Transformers resources go to the store's Transformers folder rather than the model's own
  // folder, while the map stays in the model's Shared folder under a key with the type as prefix.
  EXPECT_TRUE(fs::exists(s.root / "Transformers" / "org_m" / "MODEL.GGUF"));
  auto map = json::parse(test::read_file(s.root / "org_m" / "Shared" / ".resource-map.json"));
  EXPECT_EQ(map["transformers:Q4"], "MODEL.GGUF");
}

TEST(GgufImport, MoveRenamesOrCopiesAcrossFileSystems) {
  Store s;
  auto src = s.source("a.gguf", "GGUFaaaa");
  auto reply = import_gguf_file(s.request(src, "move"));
  ASSERT_TRUE(reply) << reply.error();
  // With no injected failure the move goes through, the source is gone, and the reply keeps the
  // mode.
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ((*reply)["size_bytes"], 8);
  EXPECT_EQ((*reply)["import_mode"], "move");

  test::FailingFileOps cross;  // rename says "another file system", copy works
  cross.fail = [](std::string_view op, const fs::path& from, const fs::path&) {
    // Only renames of b.gguf fail, so the staging renames inside the import still go through.
    return op == "rename" && from.filename() == "b.gguf" ? std::error_code(EXDEV, std::system_category())
                                                          : std::error_code();
  };
  auto b = s.source("b.gguf", "GGUFbbbb");
  ASSERT_TRUE(import_gguf_file(s.request(b, "move"), cross));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(test::read_file(s.root / "org_m" / "Quantizations" / "b.gguf"), "GGUFbbbb");

  auto c = s.source("c.gguf", "GGUFcccc");
  cross.fail = [&](std::string_view op, const fs::path& from, const fs::path&) {
    // The fallback copy succeeds but removing the original fails; the import then reports the
    // error, keeps the source and leaves no copy at the target.
    if (op == "rename" && from == c) return std::error_code(EXDEV, std::system_category());
    if (op == "remove" && from == c) return test::io_error();
    return std::error_code();
  };
  auto kept = import_gguf_file(s.request(c, "move"), cross);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().rfind("目标文件已复制，但删除原文件失败：", 0), 0u);
  EXPECT_EQ(test::read_file(c), "GGUFcccc");
  EXPECT_FALSE(fs::exists(s.root / "org_m" / "Quantizations" / "c.gguf"));
}

TEST(GgufImport, AFailedCopyLeavesNoTarget) {
  Store s;
  HalfCopy half;
  // Both modes fail in the copy step, because HalfCopy turns the move into a copy; the source is
  // written again each round with the same bytes.
  for (auto mode : {"copy", "move"}) {
    auto src = s.source("big.gguf", "GGUF-large-file");
    auto reply = import_gguf_file(s.request(src, mode), half);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind("复制模型文件失败：", 0), 0u) << reply.error();
    // The three bytes HalfCopy wrote must not stay in the resource folder.
    EXPECT_TRUE(names_below(s.root / "org_m" / "Quantizations").empty()) << mode;
    EXPECT_EQ(test::read_file(src), "GGUF-large-file");
  }
}

// A download cache keeps a snapshot's files as links to shared blobs.
TEST(GgufImport, ALinkedSourceIsStoredAsBytesAndOnlyTheLinkMoves) {
  Store s;
  const fs::path blob = s.dir / "cache" / "blobs" / "abc";
  test::write_file(blob, "GGUFblob");
  const fs::path snapshot = s.dir / "cache" / "snapshots" / "s1";
  fs::create_directories(snapshot);
  struct Case {
    const char* name;
    bool absolute;
    const char* mode;
  };
  for (auto c : {Case{"rc.gguf", false, "copy"}, Case{"rm.gguf", false, "move"}, Case{"ac.gguf", true, "copy"},
                 Case{"am.gguf", true, "move"}}) {
    SCOPED_TRACE(c.name);
    const fs::path link = snapshot / c.name;
    // One relative and one absolute link per mode, each named after its case.
    fs::create_symlink(c.absolute ? blob : fs::path("../../blobs/abc"), link);
    auto reply = import_gguf_file(s.request(link, c.mode));
    ASSERT_TRUE(reply) << reply.error();
    const fs::path target = s.root / "org_m" / "Quantizations" / c.name;
    EXPECT_EQ((*reply)["path"], target.string());
    EXPECT_EQ((*reply)["size_bytes"], 8);
    // The target is checked with symlink_status, so a link to the blob would fail here even though
    // reading it gives the same bytes.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << "the store holds the bytes, not a link";
    EXPECT_EQ(test::read_file(target), "GGUFblob");
    // Copy keeps the link; move removes the link itself while the blob it pointed at stays.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), std::string(c.mode) == "copy");
    EXPECT_EQ(test::read_file(blob), "GGUFblob") << "the shared blob stays";
  }
  EXPECT_EQ(names_below(s.root / "org_m" / "Quantizations"),
            (std::vector<std::string>{"ac.gguf", "am.gguf", "rc.gguf", "rm.gguf"}));
}

TEST(GgufImport, AFailedImportLeavesTheSourceAndAnEmptyPlaceForTheRetry) {
  Store s;
  const fs::path blob = s.dir / "cache" / "blobs" / "abc";
  test::write_file(blob, "GGUFblob");
  fs::create_directories(s.dir / "cache" / "snapshots" / "s1");
  const fs::path link = s.dir / "cache" / "snapshots" / "s1" / "linked.gguf";
  fs::create_symlink("../../blobs/abc", link);
  const fs::path plain = s.source("plain.gguf", "GGUFplain");
  // A file where the model's Shared folder belongs: the resource map cannot be written.
  test::write_file(s.root / "org_m" / "Shared", "in the way");
  // Each source is tried in both modes against the same blocked Shared path, so a failed move must
  // leave the source in place for the next round.
  for (const auto& source : {link, plain}) {
    for (auto mode : {"move", "copy"}) {
      SCOPED_TRACE(source.string() + " " + mode);
      auto reply = import_gguf_file(s.request(source, mode));
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with("创建资源映射目录失败：")) << reply.error();
      EXPECT_TRUE(names_below(s.root / "org_m" / "Quantizations").empty());
      // A link source is still a link afterwards, so a failed move never put bytes in its place.
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(source)), source == link);
    }
  }
  EXPECT_EQ(test::read_file(link), "GGUFblob");
  EXPECT_EQ(test::read_file(plain), "GGUFplain");

  // With the obstacle gone, the same sources move successfully, so the failed attempts left
  // nothing in the target's way.
  fs::remove(s.root / "org_m" / "Shared");
  for (const auto& source : {link, plain}) {
    auto retried = import_gguf_file(s.request(source, "move"));
    ASSERT_TRUE(retried) << retried.error();
    // symlink_status makes this check that the link itself is gone, not only what it points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  }
  EXPECT_EQ(test::read_file(s.root / "org_m" / "Quantizations" / "linked.gguf"), "GGUFblob");
  EXPECT_EQ(test::read_file(s.root / "org_m" / "Quantizations" / "plain.gguf"), "GGUFplain");
  EXPECT_EQ(test::read_file(blob), "GGUFblob");
}

TEST(GgufImport, PickerRepliesPathsOrNull) {
  ScriptedDialogs dialogs;
  // The default answer makes the reply null; the request asks for several files and has a single
  // GGUF filter.
  EXPECT_TRUE(select_gguf_files(&dialogs).is_null());
  ASSERT_TRUE(dialogs.seen);
  EXPECT_TRUE(dialogs.seen->multiple);
  ASSERT_EQ(dialogs.seen->filters.size(), 1u);
  EXPECT_EQ(dialogs.seen->filters[0].name, "GGUF 模型文件");
  EXPECT_EQ(dialogs.seen->filters[0].extensions, std::vector<std::string>{"gguf"});
  // Picked paths are returned as given, letter case included.
  dialogs.answer = std::vector<fs::path>{"/a/x.gguf", "/b/Y.GGUF"};
  EXPECT_EQ(select_gguf_files(&dialogs).dump(), R"(["/a/x.gguf","/b/Y.GGUF"])");
  // Without a dialog service the reply is null as well.
  EXPECT_TRUE(select_gguf_files(nullptr).is_null());
}

namespace {

struct FolderFixture {
  test::TempDir dir;
  fs::path root = dir / "ModelHub";
  fs::path src = dir / "model";
  // Three files of 2, 8 and 3 bytes, one of them in a subfolder, for 13 bytes in all.
  FolderFixture() {
    test::write_file(src / "config.json", "{}");
    test::write_file(src / "model.safetensors", "12345678");
    test::write_file(src / "sub" / "tokenizer.json", "tok");
  }
};

}  // namespace

TEST(FolderImport, CopiesEveryFileAndRepliesSortedRecords) {
  FolderFixture f;
  // Spaces around the source path are trimmed before it is used.
  auto reply = import_transformers_folder(f.root.string(), "org/name", "  " + f.src.string() + " ", "copy");
  ASSERT_TRUE(reply) << reply.error();
  auto target = f.root / "Transformers" / "org_name";
  EXPECT_EQ((*reply)["total_size_bytes"], 13);
  const auto& files = (*reply)["files"];
  ASSERT_EQ(files.size(), 3u);
  // Records are sorted by path; a local file has an empty url, no sha256 and status done, with its
  // id from repository_file_id of its relative path.
  EXPECT_EQ(files[0].dump(), json({{"id", repository_file_id("config.json")},
                                   {"local_path", (target / "config.json").string()},
                                   {"path", "config.json"},
                                   {"sha256", nullptr},
                                   {"size_bytes", 2},
                                   {"status", "done"},
                                   {"url", ""}})
                                 .dump());
  EXPECT_EQ(files[1]["path"], "model.safetensors");
  EXPECT_EQ(files[2]["path"], "sub/tokenizer.json");
  EXPECT_EQ(test::read_file(target / "sub" / "tokenizer.json"), "tok");
  EXPECT_TRUE(fs::exists(f.src / "config.json"));
  // Only the final model folder is left in Transformers, so no staging folder stayed behind.
  EXPECT_EQ(names_below(f.root / "Transformers"),
            (std::vector<std::string>{"org_name", "org_name/config.json", "org_name/model.safetensors", "org_name/sub",
                                      "org_name/sub/tokenizer.json"}));

  auto twice = import_transformers_folder(f.root.string(), "org/name", f.src.string(), "copy");
  // A second import into the same model folder is refused rather than merged.
  EXPECT_EQ(twice.error(), "该模型的目标文件夹已存在，请删除旧模型或重新添加");
}

TEST(FolderImport, SkipsGitKembryAndLinks) {
  FolderFixture f;
  // ".git" and ".kembry" are skipped wherever they appear, as folder or as file, but ".GIT" is
  // copied, so the match is case-sensitive.
  test::write_file(f.src / ".git" / "HEAD", "ref");
  test::write_file(f.src / "sub" / ".git", "file named .git");
  test::write_file(f.src / ".kembry" / "manifest.json", "{}");
  test::write_file(f.src / ".GIT", "copied");
  test::write_file(f.dir / "elsewhere" / "secret.bin", "x");
  // Links to a folder and to a file are skipped, not followed.
  fs::create_directory_symlink(f.dir / "elsewhere", f.src / "linked");
  fs::create_symlink(f.dir / "elsewhere" / "secret.bin", f.src / "link.bin");
  auto reply = import_transformers_folder(f.root.string(), "m", f.src.string(), "move");
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> paths;
  for (const auto& r : (*reply)["files"]) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{".GIT", "config.json", "model.safetensors", "sub/tokenizer.json"}));
  // The move removes the whole source folder, skipped entries included.
  EXPECT_FALSE(fs::exists(f.src));
  EXPECT_EQ(test::read_file(f.dir / "elsewhere" / "secret.bin"), "x");  // links are removed as links
}

TEST(FolderImport, RefusalsLeaveNoTarget) {
  FolderFixture f;
  const std::string root = f.root.string();
  // Each refusal comes before anything is made in the store; the mode is matched case-sensitively,
  // and a missing folder's error adds its reason after a fixed prefix.
  EXPECT_EQ(import_transformers_folder(root, "", f.src.string(), "copy").error(), "模型 ID 无效");
  EXPECT_EQ(import_transformers_folder(root, "m", f.src.string(), "Copy").error(), "不支持的导入方式");
  EXPECT_EQ(import_transformers_folder(root, "m", (f.dir / "none").string(), "copy").error().rfind("所选模型文件夹不可用：", 0),
            0u);
  EXPECT_EQ(import_transformers_folder(root, "m", (f.src / "config.json").string(), "copy").error(),
            "请选择 Transformers 模型文件夹");
  EXPECT_EQ(import_transformers_folder("ModelHub", "m", f.src.string(), "copy").error(), "模型存储目录必须是绝对路径");

  // A folder that holds only skipped entries has nothing to import.
  test::write_file(f.dir / "only-git" / ".git" / "HEAD", "x");
  EXPECT_EQ(import_transformers_folder(root, "m", (f.dir / "only-git").string(), "copy").error(),
            "所选文件夹中没有找到可导入的模型文件");
  EXPECT_TRUE(names_below(f.root / "Transformers").empty());

  HalfCopy half;
  // The move falls back to copying file by file and fails on a copy; the staging copy is removed
  // and the source keeps its files.
  auto failed = import_transformers_folder(root, "m", f.src.string(), "move", half);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("复制文件 ", 0), 0u) << failed.error();
  EXPECT_TRUE(names_below(f.root / "Transformers").empty());
  EXPECT_TRUE(fs::exists(f.src / "model.safetensors"));
}

TEST(FolderImport, AFolderThatHoldsTheStoreIsRefused) {
  FolderFixture f;
  auto inner_root = f.src / "store";
  // A store root inside the chosen folder would make the copy land inside its own source, so it is
  // refused before the root is created.
  auto reply = import_transformers_folder(inner_root.string(), "m", f.src.string(), "copy");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "不能把文件夹导入到它自己的子文件夹中");
  EXPECT_FALSE(fs::exists(inner_root));
}

namespace {

// Copies the first file, tells the parent through `ready`, then waits to be killed.
class StallAfterFirstCopy : public FileOps {
 public:
  explicit StallAfterFirstCopy(int ready) : ready_(ready) {}
  // The one copy completes before the parent is told, so the staging folder holds a real file when
  // the child is killed.
  std::error_code copy_file(const fs::path& from, const fs::path& to) override {
    auto ec = FileOps::copy_file(from, to);
    (void)!::write(ready_, "x", 1);
    // The loop never ends: the process waits here for SIGKILL, so the return is never reached.
    for (;;) ::pause();
    return ec;
  }

 private:
  int ready_;
};

// Runs a folder import in a child process and kills it with SIGKILL in the middle of the copy.
void kill_import_midway(const std::string& root, const std::string& model, const fs::path& source) {
  // The pipe lets the child report that its first copy is done.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child runs the import with the stalling FileOps; _exit runs only if the import returns,
    // and it leaves without the test framework's exit handlers.
    StallAfterFirstCopy stall(pipe_fds[1]);
    (void)import_transformers_folder(root, model, source.string(), "copy", stall);
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  pollfd ready{pipe_fds[0], POLLIN, 0};
  // Waits up to 60 seconds for the child's byte; the child is killed and reaped whatever happened,
  // and only then is the result asserted, so a failed wait never leaves a child running.
  const int polled = ::poll(&ready, 1, 60'000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_EQ(polled, 1) << "the child import never reached its first copy";
}

std::vector<std::string> leftovers_in(const fs::path& transformers) {
  std::vector<std::string> out;
  for (const auto& name : names_below(transformers)) {
    // Only top-level entries of the Transformers folder count, so files inside a staging folder
    // are not counted again.
    if (name.find(".kembry-tmp-") != std::string::npos && name.find('/') == std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace

TEST(FolderImport, AKilledImportIsSweptByTheRetryAndByTheDeletion) {
  FolderFixture f;
  const std::string root = f.root.string();
  kill_import_midway(root, "org/m", f.src);
  // The staging folder stays after the kill, but the model's own folder was never created.
  ASSERT_EQ(leftovers_in(f.root / "Transformers").size(), 1u) << "the killed import left its copy";
  EXPECT_FALSE(fs::exists(f.root / "Transformers" / "org_m"));

  auto retried = import_transformers_folder(root, "org/m", f.src.string(), "copy");
  ASSERT_TRUE(retried) << retried.error();
  // The retry for the same model removes the staging folder left by the killed import.
  EXPECT_TRUE(leftovers_in(f.root / "Transformers").empty());
  EXPECT_EQ(test::read_file(f.root / "Transformers" / "org_m" / "model.safetensors"), "12345678");

  kill_import_midway(root, "other", f.src);
  ASSERT_EQ(leftovers_in(f.root / "Transformers").size(), 1u);
  auto controls = std::make_shared<DownloadControlState>();
  // Deleting the custom model "other" removes its staging leftover too, while org_m's folder
  // stays.
  ASSERT_TRUE(delete_custom_model_directory(controls, root, "other"));
  EXPECT_TRUE(leftovers_in(f.root / "Transformers").empty());
  EXPECT_TRUE(fs::exists(f.root / "Transformers" / "org_m" / "config.json")) << "another model is untouched";
}

TEST(FolderImport, MovingAChosenLinkRemovesOnlyTheLink) {
  FolderFixture f;
  const fs::path link = f.dir / "chosen";
  fs::create_directory_symlink(f.src, link);
  auto reply = import_transformers_folder(f.root.string(), "m", link.string(), "move");
  ASSERT_TRUE(reply) << reply.error();
  // Moving through a link to a folder removes only the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(test::read_file(f.src / "config.json"), "{}") << "the folder the link named may be shared";
  EXPECT_EQ(test::read_file(f.root / "Transformers" / "m" / "config.json"), "{}");
}

TEST(TransformersManifest, ARewriteKeepsUnmanagedKeysAndTheCompletionTime) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const auto file = [](const char* path, const char* status) { return json{{"path", path}, {"status", status}}; };
  // A manifest as an import writes it, with a key of its own, "source", that a refresh does not
  // send.
  json imported = {{"backend", "transformers"},
                   {"source", "local-folder"},
                   {"completed_at", "2026-01-01T00:00:00.000Z"},
                   {"files", {file("a", "done"), file("b", "done")}}};
  auto path = save_transformers_manifest(root, "m", imported);
  ASSERT_TRUE(path) << path.error();

  // The refresh at every load sends what it knows, with a new time: nothing changes, nothing is written.
  json refresh = {{"backend", "transformers"},
                  {"completed_at", "2026-02-02T00:00:00.000Z"},
                  {"files", {file("a", "done"), file("b", "done")}}};
  test::FailingFileOps no_write;
  // Every write fails, so success here proves the unchanged content was not written at all.
  no_write.fail = [](std::string_view op, const fs::path&, const fs::path&) {
    return op == "write" ? test::io_error() : std::error_code();
  };
  ASSERT_TRUE(save_transformers_manifest(root, "m", refresh, no_write));
  // The stored manifest is still the imported one, with its source and its first completion time.
  EXPECT_EQ(json::parse(test::read_file(*path)), imported);

  // The same set in another order is written, still with the first completion time.
  refresh["files"] = {file("b", "done"), file("a", "done")};
  ASSERT_TRUE(save_transformers_manifest(root, "m", refresh));
  auto saved = json::parse(test::read_file(*path));
  EXPECT_EQ(saved["source"], "local-folder");
  // A reorder counts as a change and is written, but the first completion time is kept because the
  // completed files are the same set.
  EXPECT_EQ(saved["completed_at"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(saved["files"][0]["path"], "b");

  // Another set of completed files takes the new time; unmanaged keys still stay.
  refresh["files"] = {file("a", "done"), file("b", "pending")};
  ASSERT_TRUE(save_transformers_manifest(root, "m", refresh));
  saved = json::parse(test::read_file(*path));
  // Once the set of done files changes, the new completion time is taken.
  EXPECT_EQ(saved["completed_at"], "2026-02-02T00:00:00.000Z");
  EXPECT_EQ(saved["source"], "local-folder");
  // The .kembry folder holds only the manifest, so no temporary outlives the writes.
  EXPECT_EQ(names_below(fs::path(*path).parent_path()), std::vector<std::string>{"manifest.json"});
}

TEST(TransformersManifest, WritesPrettyJsonOfAnyKind) {
  test::TempDir dir;
  auto path = save_transformers_manifest(dir.path().string(), "org/name", json{{"b", 1}, {"a", {1, 2}}});
  ASSERT_TRUE(path) << path.error();
  auto expected = dir / "Transformers" / "org_name" / ".kembry" / "manifest.json";
  EXPECT_EQ(*path, expected.string());
  // Keys are written sorted, with two-space indentation and no trailing newline.
  EXPECT_EQ(test::read_file(expected), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  // Any JSON value is accepted, null included.
  ASSERT_TRUE(save_transformers_manifest(dir.path().string(), "org/name", json(nullptr)));
  EXPECT_EQ(test::read_file(expected), "null");
  EXPECT_EQ(names_below(expected.parent_path()), std::vector<std::string>{"manifest.json"}) << "no temporary is left";
  EXPECT_EQ(save_transformers_manifest(dir.path().string(), "", json::array()).error(), "模型 ID 无效");
  EXPECT_EQ(save_transformers_manifest("rel", "m", json::array()).error(), "模型存储目录必须是绝对路径");
  // A manifest the reader could not take back is refused and the stored one stays.
  json deep = json::array();
  // Each of the 128 rounds wraps the array once more around the empty innermost one, giving 129
  // nested arrays, past the 128 levels named in the error.
  for (int i = 1; i < 129; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(save_transformers_manifest(dir.path().string(), "org/name", deep).error(),
            "保存模型清单失败：nesting deeper than 128 levels");
  // The refused save leaves the stored "null" manifest untouched.
  EXPECT_EQ(test::read_file(expected), "null");
}

TEST(GgufImport, AnImportIntoAPathWithALiveDownloadIsRefusedAndTheSourceSurvives) {
  Store s;
  auto target = s.root / "org_m" / "Quantizations" / "a.gguf";
  fs::create_directories(target.parent_path());
  // A running download of the same file, in whatever process: it holds the partial file.
  auto controls = std::make_shared<DownloadControlState>();
  // The registration is for the target's partial file path, as a download into the same place
  // would hold it.
  auto download = register_download(controls, "org/m:main:Q4", "org/m", partial_file_path(target));
  ASSERT_TRUE(download) << download.error();
  auto src = s.source("a.gguf", "GGUF the user's own");
  for (const char* mode : {"move", "copy"}) {
    auto refused = import_gguf_file(s.request(src, mode));
    ASSERT_FALSE(refused) << mode;
    // Both modes are refused with the same message, and the source is not touched.
    EXPECT_EQ(refused.error(), "该文件正在下载，请等待下载结束或取消下载后再导入");
  }
  EXPECT_EQ(test::read_file(src), "GGUF the user's own");
  EXPECT_FALSE(fs::exists(target));

  *download = DownloadRegistration();  // the download ended
  // Assigning an empty registration released the old one, so the target is free and the move
  // succeeds.
  ASSERT_TRUE(import_gguf_file(s.request(src, "move")));
  EXPECT_EQ(test::read_file(target), "GGUF the user's own");
}

TEST(LongNames, EveryNameTheFileSystemTakesCanBeImported) {
  Store s;
  for (std::size_t size : {236u, 245u, 251u, 255u}) {
    for (const char* mode : {"copy", "move"}) {
      SCOPED_TRACE(testing::Message() << size << " " << mode);
      // The name is size characters long including ".gguf", built from the mode's first letter so
      // that copy and move names differ; sizes run up to 255.
      const std::string name = std::string(size - 5, mode[0]) + ".gguf";
      auto request = s.request(s.source(name, "GGUF" + name), mode);
      request.resource_id = name;  // one map entry per file
      auto reply = import_gguf_file(request);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(test::read_file(s.root / "org_m" / "Quantizations" / name), "GGUF" + name);
    }
  }
  // Temporaries for names this long must fit too, and none may stay.
  for (const auto& name : names_below(s.root / "org_m" / "Quantizations")) {
    EXPECT_EQ(name.find(".kembry-tmp-"), std::string::npos) << "no temporary stays: " << name;
  }

  // A model id as long as a folder name may be: the import's staging folder, its sweep after a
  // kill, and the manifest's temporary all fit too.
  FolderFixture f;
  const std::string id(250, 'i');
  test::write_file(f.src / std::string(255, 'w'), "weights");
  // The killed import leaves one staging folder even with an id this long.
  kill_import_midway(f.root.string(), id, f.src);
  ASSERT_EQ(leftovers_in(f.root / "Transformers").size(), 1u);
  auto reply = import_transformers_folder(f.root.string(), id, f.src.string(), "copy");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(leftovers_in(f.root / "Transformers").empty()) << "the retry swept the killed import's copy";
  EXPECT_EQ(test::read_file(f.root / "Transformers" / id / std::string(255, 'w')), "weights");
  // The manifest is written under the long id's .kembry folder.
  ASSERT_TRUE(save_transformers_manifest(f.root.string(), id, json{{"a", 1}}));
  EXPECT_EQ(test::read_file(f.root / "Transformers" / id / ".kembry" / "manifest.json"), "{\n  \"a\": 1\n}");
}
