// Custom environments: import with throttled progress and removal on failure; guarded deletion.
#include <gtest/gtest.h>

#include "engines/custom_delete.hpp"
#include "engines/custom_import.hpp"
#include "engines/listing.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/process.hpp"
#include "runtime/run_state.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/engines/fakes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Fixture shared by the import and deletion tests: one Services value wires the scripted picker,
// the fault-injecting file operations, the recorded events and two controllable clocks into every
// call.
class Custom : public ::testing::Test {
 protected:
  Custom() {
    services_.dialogs = &dialogs_;
    services_.files = &ops_;
    services_.events = &events_;
    // The wall clock reads ns_, and the new folder takes its name from it, so ns_ =
    // 1700000000123456789 yields custom-1700000000123456789. Two imports at an unchanged ns_
    // collide on the same name.
    services_.wall_clock = [this] { return system_clock::time_point(nanoseconds(ns_)); };
    // The steady clock advances by clock_.step on each reading. Progress throttling is measured
    // against it, so a test sets the step to control how many events pass.
    services_.steady_clock = clock_.as_function();
  }

  // Picked archives go into picks_, never into root_, so root_entries() only ever sees what the
  // import itself created.
  fs::path zip(const std::string& name, const std::vector<test::ArchiveEntry>& entries) {
    test::write_file(picks_ / name, test::make_zip(entries, {.deflate = true}));
    return picks_ / name;
  }
  fs::path build_zip() {
    // Three files: the server script plus 300000 and 700000 bytes of payload. That makes a total
    // large enough to report progress in several chunks.
    return zip("llama-b1-bin-ubuntu-x64.zip",
               {test::file_entry("bin/llama-server", test::fake_server_script("c"), 0755),
                test::file_entry("bin/libggml.so", std::string(300000, 'g')),
                test::file_entry("bin/big.bin", std::string(700000, 'b'))});
  }

  // The defaults carry spaces around the name and the description, so every successful run also
  // checks trimming. An empty root means the fixture's temporary root.
  std::expected<InstallResult, std::string> run(const std::string& name = "  我的环境  ",
                                                const std::string& description = " 说明 ",
                                                std::string root = "") {
    return import_custom_llama_environment(services_, {name, description, root.empty() ? root_.path().string() : root});
  }

  // Direct children of the root. Tests use this to prove that a refused or failed call left no
  // folder behind.
  std::vector<fs::path> root_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_.path())) out.push_back(e.path());
    return out;
  }

  test::TempDir root_, picks_;
  test::ScriptedDialogs dialogs_;
  test::FaultyFileOps ops_;
  test::RecordingEvents events_;
  test::SteppingClock clock_;
  Services services_;
  std::int64_t ns_ = 1700000000123456789;
};

}  // namespace

TEST_F(Custom, ImportWritesTheEnvironmentAndThrottlesProgress) {
  // Each steady-clock reading moves 100 ms, so an event can only be sent once enough readings have
  // passed since the last one.
  clock_.step = milliseconds(100);
  // Base build and runtime zip picked together. The runtime library must land next to the server
  // in runtime/bin.
  dialogs_.answer({build_zip(), zip("cudart.zip", {test::file_entry("libcudart.so.12", "rt")})});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // The folder name is "custom-" followed by the wall clock's nanosecond count.
  fs::path env = root_ / "custom-1700000000123456789";
  EXPECT_EQ(r->path, env.string());
  EXPECT_EQ(r->version, "自定义导入");
  EXPECT_EQ(r->executable, (env / "runtime/bin/llama-server").string());
  EXPECT_EQ(test::read_file(env / "version.txt"), "自定义导入\n");
  EXPECT_EQ(test::read_file(env / "runtime/bin/libcudart.so.12"), "rt");
  // The staging folder used during extraction is gone once the import succeeds.
  EXPECT_FALSE(fs::exists(env / ".import-staging"));
  json m = json::parse(test::read_file(env / "environment.json"));
  EXPECT_EQ(m["name"], "我的环境");
  EXPECT_EQ(m["description"], "说明");
  EXPECT_EQ(m["environment_id"], "custom-1700000000123456789");
  EXPECT_EQ(m["source"], "custom-local-import");
  EXPECT_EQ(m["variant"], "用户自定义");
  // Two libraries: libggml.so from the base zip and libcudart.so.12 from the second zip.
  EXPECT_EQ(m["runtime_dll_count"], 2);
  // Asset names are recorded in pick order.
  EXPECT_EQ(m["assets"], json::array({"llama-b1-bin-ubuntu-x64.zip", "cudart.zip"}));
  EXPECT_EQ(dialogs_.requests.at(0).title, "选择专属 llama.cpp 环境 ZIP 文件（可多选基础包和 CUDA 运行库）");

  auto events = events_.snapshot();
  ASSERT_GE(events.size(), 2u);
  // The total counts the bytes of every extracted file: 300000 + 700000 + the script + 2 for "rt".
  const std::uint64_t total = 300000 + 700000 + test::fake_server_script("c").size() + 2;
  // Every event but the last is extraction progress, capped at 99 percent and carrying the same
  // total.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "custom-llama-import-progress");
    EXPECT_LE(events[i].second["percent"].get<int>(), 99);
    EXPECT_EQ(events[i].second["total"], total);
    EXPECT_TRUE(events[i].second["message"].get<std::string>().starts_with("正在解压：")) << events[i].second.dump();
  }
  // With the clock moving 100 ms per reading, at most every second chunk may send an event.
  EXPECT_LT(events.size(), 10u);
  // Compared through ordered_json dumps, so both the key order and the values of the final event
  // must match.
  EXPECT_EQ(events.back().second.dump(),
            ordered_json({{"percent", 100}, {"downloaded", total}, {"total", total}, {"bytes_per_second", 0},
                          {"message", "部署完成"}})
                .dump());
}

// Input checks, each refused before any picker opens.
TEST_F(Custom, ChecksTable) {
  std::string cjk60, cjk61;
  // "字" is one character but three UTF-8 bytes. The limit therefore counts characters: 60 pass,
  // while 61 are refused.
  for (int i = 0; i < 60; ++i) cjk60 += "字";
  cjk61 = cjk60 + "字";
  std::string desc240(240, 'd');
  struct Case {
    std::string name, description, root, error;
  } cases[] = {
      {"   ", "", "/x", "请填写专属环境名称。"},
      {cjk61, "", "/x", "环境名称不能超过 60 个字符。"},
      {"n", desc240 + "  ", "/x", "环境简介不能超过 240 个字符。"},
      {"n", "", " ", "尚未设置环境安装目录。"},
  };
  // The import is called directly so that root "/x" is passed as written; earlier checks fail
  // before it matters.
  for (const auto& c : cases) {
    auto r = import_custom_llama_environment(services_, {c.name, c.description, c.root});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused case reached the file picker.
  EXPECT_TRUE(dialogs_.requests.empty());
  dialogs_.cancel();
  // A cancelled picker proves that exactly 60 and 240 characters passed validation.
  EXPECT_EQ(run(cjk60, desc240).error(), "已取消导入。") << "60 characters and 240 pass";
  dialogs_.answer({});
  EXPECT_EQ(run().error(), "没有选择 ZIP 文件。") << "confirmed with nothing selected";
  dialogs_.answer({build_zip()});
  // A relative root gets its own message, distinct from the unset-root message for " ".
  EXPECT_EQ(run("n", "", "Environments").error(), "环境目录必须是绝对路径。");
  // None of these calls created anything under the root.
  EXPECT_TRUE(root_entries().empty());
}

// After the new folder is created, every later failure must remove it.
TEST_F(Custom, AnyFailureRemovesTheNewFolder) {
  struct Case {
    const char* what;
    std::function<fs::path()> pick;
    std::string error_start;
  } cases[] = {
      {"only folders and empty files",
       [&] { return zip("empty.zip", {test::dir_entry("a/"), test::file_entry("a/empty", "")}); },
       "压缩包中没有可部署的文件。"},
      {"damaged directory",
       [&] {
         // Bytes that begin like a ZIP trailer followed by junk, giving a damaged central
         // directory.
         test::write_file(picks_ / "bad.zip", "PK\x05\x06 damaged");
         return picks_ / "bad.zip";
       },
       "ZIP 文件损坏："},
      {"no server", [&] { return zip("x.zip", {test::file_entry("readme", "r")}); },
       "压缩包解压后没有找到 llama-server.exe。"},
  };
  for (const auto& c : cases) {
    // The error only has to start with the case's text, because the ZIP error appends a detail.
    dialogs_.answer({c.pick()});
    auto r = run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    EXPECT_TRUE(root_entries().empty()) << c.what;
  }
  // Extraction succeeds, then the version.txt write fails. fail_once limits the failure to that
  // single operation.
  ops_.fail_when = [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "version.txt"; };
  dialogs_.answer({build_zip()});
  // The message carries the system text and the code for EIO.
  EXPECT_EQ(run().error(), "保存环境版本信息失败：Input/output error (os error 5)");
  EXPECT_TRUE(root_entries().empty());
}

// Both runs read the same ns_, so they pick the same folder name. The second refuses and leaves
// the first in place.
TEST_F(Custom, TheSameInstantTwiceIsRefused) {
  dialogs_.answer({build_zip()});
  dialogs_.answer({build_zip()});
  ASSERT_TRUE(run());
  EXPECT_EQ(run().error(), "自定义环境目录已存在，请重试。");
  EXPECT_EQ(root_entries().size(), 1u);
}

// Adds an import helper, and a deletion call that defaults to the fixture root.
class Delete : public Custom {
 protected:
  fs::path imported() {
    dialogs_.answer({build_zip()});
    auto r = run();
    EXPECT_TRUE(r) << r.error();
    // Moves the wall clock one nanosecond so the next import gets a new folder name.
    ++ns_;
    return r ? fs::path(r->path) : fs::path();
  }
  // The id is passed untrimmed, so tests can check the deletion's own trimming.
  std::expected<void, std::string> del(const std::string& id, std::string root = "") {
    return delete_custom_llama_environment(services_, root.empty() ? root_.path().string() : root, id);
  }
};

TEST_F(Delete, GuardsTable) {
  fs::path env = imported();
  std::string id = env.filename().string();
  // Anything but "custom-" followed by digits is refused before the disk is touched: an empty
  // number, no dash, official names, a dot, traversal, a space.
  for (const char* bad : {"custom-", "custom", "llama.cpp", "fast", "custom-1.5", "custom-../x", "custom-a b"}) {
    EXPECT_EQ(del(bad).error(), "自定义环境 ID 无效，已阻止删除。") << bad;
  }
  // Root checks: a relative root, a missing one (with the OS message), and a file instead of a
  // directory.
  EXPECT_EQ(del(id, "Environments").error(), "环境目录必须是绝对路径。");
  EXPECT_EQ(del(id, (root_ / "nope").string()).error(), "环境存储目录不可用：No such file or directory (os error 2)");
  test::write_file(picks_ / "file", "x");
  EXPECT_EQ(del(id, (picks_ / "file").string()).error(), "环境存储路径不是目录。");

  // A link in the custom-{n} place is refused and its target untouched.
  fs::create_directory_symlink(env, root_ / "custom-77");
  // custom-77 passes the id check, but the folder is a link and is refused; the linked environment
  // keeps its server.
  EXPECT_EQ(del("custom-77").error(), "目标不是有效的自定义环境文件夹，已阻止删除。");
  EXPECT_TRUE(fs::exists(env / "runtime/bin/llama-server"));

  // Written by the package import, or renamed by hand.
  fs::create_directories(root_ / "custom-5/runtime");
  // A manifest from the package import (source local-import) is refused by the custom deletion.
  test::write_file(root_ / "custom-5/environment.json",
                   R"({"engine":"llama.cpp","source":"local-import","environment_id":"custom-5"})");
  EXPECT_EQ(del("custom-5").error(), "该目录不是由用户自定义导入功能创建的环境，已阻止删除。");
  // A genuine custom import renamed by hand is also refused: its manifest still records the old
  // environment_id.
  fs::rename(env, root_ / "custom-2");
  EXPECT_EQ(del("custom-2").error(), "该目录不是由用户自定义导入功能创建的环境，已阻止删除。");
  // Restored so that later deletions of id find it.
  fs::rename(root_ / "custom-2", env);
  fs::create_directories(root_ / "custom-6");
  // A missing manifest and an unparsable manifest each refuse, with different message prefixes.
  EXPECT_TRUE(del("custom-6").error().starts_with("读取环境清单失败，已阻止删除：No such file"));
  test::write_file(root_ / "custom-6/environment.json", "{");
  EXPECT_TRUE(del("custom-6").error().starts_with("环境清单格式无效，已阻止删除：")) << del("custom-6").error();

  // A running server from inside the environment.
  services_.running_server_executable = [&] { return std::optional<fs::path>(env / "runtime/bin/llama-server"); };
  // The running executable lies inside this environment, so deletion is refused.
  EXPECT_EQ(del(id).error(), "该环境正在运行模型服务，请先停止模型后再删除。");
  // Points the running server outside the environment so the next deletion is allowed.
  services_.running_server_executable = [&] { return std::optional<fs::path>(root_ / "llama.cpp/runtime/llama-server"); };

  // A manifest with a byte-order mark, and an id with spaces around it.
  test::write_file(env / "environment.json", "\xEF\xBB\xBF" + test::read_file(env / "environment.json"));
  // Spaces around the id are trimmed before it is checked.
  ASSERT_TRUE(del("  " + id + "  "));
  EXPECT_FALSE(fs::exists(env));
  // The folder is gone, so a repeat call fails with the OS message.
  EXPECT_TRUE(del(id).error().starts_with("找不到要删除的自定义环境：No such file or directory"));
}

// A refused call deletes nothing: not the folder it names, not a user's folder that merely
// starts like a leftover, not even a real leftover (that waits for a call whose checks pass).
TEST_F(Delete, ARefusedCallDeletesNothing) {
  fs::path env = imported();
  std::string id = env.filename().string();
  // .deleting-notes only shares the prefix; .deleting-custom-9 looks exactly like an interrupted
  // deletion.
  test::write_file(root_ / ".deleting-notes/todo.txt", "mine");
  test::write_file(root_ / ".deleting-custom-9/runtime/x", "orphan");
  fs::create_directories(root_ / "custom-6");
  test::write_file(root_ / "custom-5/environment.json",
                   R"({"engine":"llama.cpp","source":"local-import","environment_id":"custom-5"})");
  // Refusals for four reasons: no such folder, no manifest, the wrong source, and an invalid id.
  for (const char* refused : {"custom-404", "custom-6", "custom-5", "custom-a b"}) {
    EXPECT_FALSE(del(refused)) << refused;
    EXPECT_EQ(test::read_file(root_ / ".deleting-notes/todo.txt"), "mine") << refused;
    EXPECT_EQ(test::read_file(root_ / ".deleting-custom-9/runtime/x"), "orphan") << refused;
    EXPECT_TRUE(fs::exists(env / "environment.json")) << refused;
  }
  // A bad root is a refusal too, so the orphan must survive it.
  EXPECT_TRUE(del(id, (root_ / "nope").string()).error().starts_with("环境存储目录不可用："));
  EXPECT_TRUE(fs::exists(root_ / ".deleting-custom-9"));

  // Once every check passes: the orphan goes, the user's folder stays.
  ASSERT_TRUE(del(id));
  EXPECT_FALSE(fs::exists(env));
  // The passing call sweeps the orphan but keeps .deleting-notes, whose suffix is not
  // custom-digits.
  EXPECT_FALSE(fs::exists(root_ / ".deleting-custom-9"));
  EXPECT_EQ(test::read_file(root_ / ".deleting-notes/todo.txt"), "mine");
}

// Deletion moves the folder aside to .deleting-<id> and then removes it; here the removal step
// fails.
TEST_F(Delete, ARemovalCutShortIsSweptByTheNextCallThatPasses) {
  fs::path first = imported(), second = imported();
  // fail_once clears fail_when after the first hit, so later removals succeed.
  ops_.fail_when = [](const auto& op) { return op.kind == "remove_all"; };
  EXPECT_EQ(del(first.filename().string()).error(), "删除自定义环境文件夹失败：Input/output error (os error 5)");
  fs::path aside = root_ / (".deleting-" + first.filename().string());
  // The rename aside happened before the failure, so only the aside name exists.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(aside));
  auto listed = list_all_installations(root_.path().string());
  ASSERT_TRUE(listed);
  // The listing skips the aside folder and shows just the untouched second import.
  ASSERT_EQ(listed->size(), 1u) << "half-deleted folders are not listed";
  EXPECT_EQ(listed->front().id, second.filename().string());

  // A leftover whose owner still works on it (its lock held) is not taken.
  {
    // A held lock marks the aside as still owned, so the passing deletion of third must leave it.
    auto held = EnvironmentLock::acquire(aside);
    ASSERT_TRUE(held) << held.error();
    fs::path third = imported();
    ASSERT_TRUE(del(third.filename().string()));
    EXPECT_TRUE(fs::exists(aside));
  }
  // The lock was released at the end of the block, so this passing call also sweeps the aside.
  ASSERT_TRUE(del(second.filename().string()));
  EXPECT_TRUE(root_entries().empty());
}

// An import whose process ended leaves custom-{n} with its staging folder and no manifest; no
// listing shows it and no deletion accepts it, so the next import (or deletion) sweeps it.
TEST_F(Custom, AnUnfinishedImportIsSweptOnlyWhenItsOwnerIsGone) {
  // custom-100 holds only a staging folder: an import that ended mid-extraction.
  test::write_file(root_ / "custom-100/.import-staging/runtime/big.bin", std::string(1000, 'b'));
  // custom-200 also has a runtime folder and a half-written manifest, but no manifest.
  test::write_file(root_ / "custom-200/.import-staging/runtime/big.bin", "b");
  fs::create_directories(root_ / "custom-200/runtime");
  test::write_file(root_ / "custom-200/environment.json.tmp-9-0", "{");  // ended while writing the manifest
  test::write_file(root_ / "custom-300/.import-staging/x", "in use");
  test::write_file(root_ / "custom-2024/notes.txt", "mine");              // a user's folder
  test::write_file(root_ / "custom-400/.import-staging/x", "x");          // holds more than an import leaves
  test::write_file(root_ / "custom-400/photos/a.jpg", "mine");
  test::write_file(root_ / "custom-abc/.import-staging/x", "x");          // not a name an import gives
  // The lock on custom-300 is held to the end of the test, as by a live import.
  auto held = EnvironmentLock::acquire(root_ / "custom-300");
  ASSERT_TRUE(held) << held.error();

  // A cancelled import must sweep nothing.
  dialogs_.cancel();
  EXPECT_EQ(run().error(), "已取消导入。");
  EXPECT_TRUE(fs::exists(root_ / "custom-100")) << "nothing is swept before the checks pass";

  dialogs_.answer({build_zip()});
  // The successful import sweeps 100 and 200. It keeps the locked 300, the user folders 2024 and
  // 400, and custom-abc.
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(root_ / "custom-100"));
  EXPECT_FALSE(fs::exists(root_ / "custom-200"));
  EXPECT_EQ(test::read_file(root_ / "custom-300/.import-staging/x"), "in use");
  EXPECT_EQ(test::read_file(root_ / "custom-2024/notes.txt"), "mine");
  EXPECT_EQ(test::read_file(root_ / "custom-400/photos/a.jpg"), "mine");
  EXPECT_TRUE(fs::exists(root_ / "custom-abc/.import-staging/x"));
}

// The running server as the application knows it: its process's executable, read from /proc.
TEST_F(Delete, TheRunningServerIsFoundThroughTheRunState) {
  fs::path env = imported();
  // Replaces the fake server with a real program so that a live process runs from inside the
  // environment.
  fs::copy_file("/bin/sleep", env / "runtime/bin/llama-server", fs::copy_options::overwrite_existing);
  // The child sleeps 30 seconds; it is stopped below long before that.
  auto child = platform::ChildProcess::spawn({.program = (env / "runtime/bin/llama-server").string(), .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  core::CommandContext ctx;
  ctx.run_state = std::make_shared<runtime::RunState>();
  ctx.run_state->slot.emplace(runtime::RunningModel{.process = std::move(*child), .engine = "llama.cpp"});
  // Services built from the command context find the running server through the RunState slot. The
  // file operations are swapped back to the fixture's.
  Services live = services_for(ctx);
  live.files = &ops_;
  auto r = delete_custom_llama_environment(live, root_.path().string(), env.filename().string());
  EXPECT_EQ(r.error(), "该环境正在运行模型服务，请先停止模型后再删除。");
  // Once the model is stopped, the same deletion passes.
  ASSERT_TRUE(runtime::stop_running_model(*ctx.run_state));
  EXPECT_TRUE(delete_custom_llama_environment(live, root_.path().string(), env.filename().string()));
}
