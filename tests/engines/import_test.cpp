// Package import into the official or a dedicated slot: the swap with backup, what a failure
// at each step leaves behind, and the checks before and after the file picker.
#include <gtest/gtest.h>

#include "engines/library.hpp"
#include "engines/package_import.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/process.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/engines/fakes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
namespace fs = std::filesystem;

namespace {

// A fixed pid and wall clock make the recorded fields predictable; installed_at becomes
// "1700000000".
class PackageImport : public ::testing::Test {
 protected:
  PackageImport() {
    services_.dialogs = &dialogs_;
    services_.files = &ops_;
    services_.events = &events_;
    services_.pid = 4242;
    services_.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  }

  // A Linux build: the server and a chain of .so links in build/bin.
  fs::path base_archive(const std::string& name, const std::string& marker = "new") {
    // The script prints its marker, so server_output tells the old runtime from the new one. The
    // .so link chain tests that links survive.
    test::write_file(picks_ / name,
                     test::make_tar_gz({test::file_entry("build/bin/llama-server", test::fake_server_script(marker), 0755),
                                        test::file_entry("build/bin/libllama.so.0.0.1", "lib"),
                                        test::link_entry("build/bin/libllama.so.0", "libllama.so.0.0.1"),
                                        test::link_entry("build/bin/libllama.so", "libllama.so.0")}));
    return picks_ / name;
  }
  fs::path runtime_archive(const std::string& name) {
    // One runtime library and one readme; only the library counts.
    test::write_file(picks_ / name, test::make_zip({test::file_entry("libcudart.so.12", "cudart"),
                                                    test::file_entry("readme.txt", "r")}));
    return picks_ / name;
  }

  // The default version and variant are placeholders that the derivations treat as carrying no
  // build.
  std::expected<InstallResult, std::string> run(const std::string& id, const std::string& version = "等待导入",
                                                const std::string& variant = "手动导入环境包") {
    return import_llama_environment(services_, {id, "Name", version, variant, root_.path().string()});
  }

  // An environment installed earlier, with its manifest pair.
  void install_previous(const std::string& slot) {
    // Installs the "old" build and keeps its manifest to compare against after failed runs.
    dialogs_.answer({base_archive("llama-b100-bin-ubuntu-x64.tar.gz", "old")});
    ASSERT_TRUE(run(slot));
    previous_manifest_ = test::read_file(root_ / slot / "environment.json");
  }

  std::string server_output(const fs::path& exe) {
    // On failure the error text is returned, so an assertion shows it.
    auto r = platform::run_process({.program = exe.string()});
    return r ? r->stdout_text : r.error().text;
  }

  test::TempDir root_, picks_;
  test::ScriptedDialogs dialogs_;
  test::FaultyFileOps ops_;
  test::RecordingEvents events_;
  Services services_;
  std::string previous_manifest_;
};

}  // namespace

TEST_F(PackageImport, OfficialSlotFromALinuxBuildAndARuntimeArchive) {
  // The runtime archive is picked first; the base build is still recognised by its name.
  dialogs_.answer(
      {runtime_archive("cudart-llama-bin-ubuntu-cuda-12.4-x64.zip"), base_archive("llama-b4567-bin-ubuntu-x64.tar.gz")});
  // "LLAMA.CPP" resolves to the official slot llama.cpp. The variant argument is overridden by the
  // CUDA version in the runtime archive's name.
  auto r = run("LLAMA.CPP", "等待导入", "Something");
  ASSERT_TRUE(r) << r.error();
  fs::path env = root_ / "llama.cpp";
  EXPECT_EQ(r->path, env.string());
  // The version comes from the base archive's b4567, not from the placeholder argument.
  EXPECT_EQ(r->version, "b4567");
  EXPECT_EQ(r->executable, (env / "runtime/build/bin/llama-server").string());
  EXPECT_EQ(server_output(r->executable), "new \n");
  EXPECT_EQ(test::read_file(env / "runtime/build/bin/libcudart.so.12"), "cudart") << "libraries next to the server";
  // Links from the tar.gz stay links.
  EXPECT_TRUE(fs::is_symlink(env / "runtime/build/bin/libllama.so"));
  EXPECT_EQ(test::read_file(env / "version.txt"), "b4567\n");
  json m = json::parse(test::read_file(env / "environment.json"));
  EXPECT_EQ(m["environment_id"], "llama.cpp");
  EXPECT_EQ(m["variant"], "NVIDIA CUDA 12.4");
  EXPECT_EQ(m["source"], "local-import");
  // The asset field records the first picked file.
  EXPECT_EQ(m["asset"], "cudart-llama-bin-ubuntu-cuda-12.4-x64.zip");
  EXPECT_EQ(m["runtime_dll_count"], 4) << "three in place plus the copied one";
  EXPECT_EQ(m["installed_at"], "1700000000");
  // The manifest is indented by two spaces with sorted keys, so "architecture" comes first.
  EXPECT_EQ(test::read_file(env / "environment.json").substr(0, 20), "{\n  \"architecture\": ");
  EXPECT_EQ(dialogs_.requests.at(0).title, "选择环境 ZIP 文件（可多选基础包和 CUDA 运行库）");
  EXPECT_TRUE(dialogs_.requests.at(0).multiple);
  // Neither the backup nor any staging folder survives a success.
  EXPECT_FALSE(fs::exists(env / ".runtime-backup"));
  for (const auto& e : fs::directory_iterator(env)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".import-staging")) << "staging removed";
  }
}

// Variant: a cuda name gives its version; an official slot without one gives CPU, ignoring the
// argument; otherwise a non-placeholder argument is kept, else CPU. Version: a llama-bNNN name
// wins, then a trimmed argument that is not a placeholder, else manual-import.
TEST_F(PackageImport, DerivationsTable) {
  struct Case {
    std::vector<std::string> names;
    bool official;
    std::string version, variant_arg, variant, derived_version;
  } cases[] = {
      {{"llama-b4567-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"}, false, "等待导入",
       "手动导入环境包", "NVIDIA CUDA 12.4", "b4567"},
      {{"cudart-llama-bin-win-cuda-12.4-x64.zip", "llama-b4567-bin-win-cuda-12.4-x64.zip"}, false, "", "",
       "NVIDIA CUDA 12.4", "b4567"},
      {{"cudart.zip", "llama-bin-win-cpu-x64.zip"}, false, "等待导入", "Special", "Special", "manual-import"},
      {{"llama-bin-b12.zip"}, true, " ", "Special", "CPU", "manual-import"},
      {{"x.zip"}, false, "b4567 ", "  ", "CPU", "b4567"},
      // Texts that name no build are never recorded: the cached card's placeholders, and a
      // version with nothing left after sanitising.
      {{"x.zip"}, false, "版本", "Fast", "Fast", "manual-import"},
      {{"llama-b77-bin.zip"}, false, "正在检查版本", "版本检查中", "CPU", "b77"},
      {{"x.zip"}, false, "", "", "CPU", "manual-import"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_import_variant(c.names, c.official, c.variant_arg), c.variant);
    EXPECT_EQ(derive_import_version(c.names, c.version), c.derived_version);
  }
}

TEST_F(PackageImport, ChecksBeforeAndAfterThePicker) {
  // A blank root and a relative root are refused without opening the picker.
  auto empty_root = import_llama_environment(services_, {"fast", "n", "v", "x", "  "});
  EXPECT_EQ(empty_root.error(), "尚未设置环境安装目录。");
  auto relative = import_llama_environment(services_, {"fast", "n", "v", "x", "Environments"});
  EXPECT_EQ(relative.error(), "环境目录必须是绝对路径。");
  EXPECT_TRUE(dialogs_.requests.empty()) << "no picker for a root that cannot be used";

  // Cancelling and confirming an empty selection give different messages.
  dialogs_.cancel();
  EXPECT_EQ(run("fast").error(), "已取消导入。");
  dialogs_.answer({});
  EXPECT_EQ(run("fast").error(), "没有选择环境 ZIP 文件。") << "confirmed with nothing selected";
  dialogs_.answer({base_archive("a.tar.gz")});
  // A slot with a leading space and a reserved name get the same folder-name refusal.
  EXPECT_EQ(run(" llama.cpp").error(), "专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。");
  dialogs_.answer({base_archive("a.tar.gz")});
  EXPECT_EQ(run("transformers").error(), "专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。");
  test::write_file(picks_ / "archive.zip.bak", "x");
  // A non-archive named .zip.bak and a folder named .zip are refused by path, even beside a valid
  // archive.
  dialogs_.answer({base_archive("ok.tar.gz"), picks_ / "archive.zip.bak"});
  EXPECT_EQ(run("fast").error(), "所选文件不是有效 ZIP：" + (picks_ / "archive.zip.bak").string());
  fs::create_directories(picks_ / "folder.zip");
  dialogs_.answer({picks_ / "folder.zip"});
  EXPECT_EQ(run("fast").error(), "所选文件不是有效 ZIP：" + (picks_ / "folder.zip").string());
  // Nothing was created under the root.
  EXPECT_TRUE(fs::is_empty(root_.path())) << "nothing created by a refused import";
}

// A dedicated slot whose folder is the official one under another name is never written.
TEST_F(PackageImport, ADedicatedSlotNeverWritesIntoTheOfficialFolder) {
  // "fast" links to the official folder; "other" links to a different folder that is also named
  // llama.cpp. Both are refused.
  install_previous("llama.cpp");
  fs::create_directory_symlink(root_ / "llama.cpp", root_ / "fast");
  fs::create_directories(picks_ / "elsewhere/llama.cpp");
  fs::create_directory_symlink(picks_ / "elsewhere/llama.cpp", root_ / "other");
  for (const char* slot : {"fast", "other"}) {
    dialogs_.answer({base_archive("llama-b200-bin-ubuntu-x64.tar.gz")});
    EXPECT_EQ(run(slot).error(), kFolderNameRefused) << slot;
  }
  // The official manifest is unchanged, and the linked folder stays empty.
  EXPECT_EQ(test::read_file(root_ / "llama.cpp/environment.json"), previous_manifest_);
  EXPECT_TRUE(fs::is_empty(picks_ / "elsewhere/llama.cpp"));
}

TEST_F(PackageImport, ASelectionWithoutServerLeavesTheSlotAsItWas) {
  install_previous("fast");
  // A runtime-only pick has no server, so the old runtime and manifest stay and no backup remains.
  dialogs_.answer({runtime_archive("cudart.zip")});
  EXPECT_EQ(run("fast").error(),
            "所选 ZIP 解压后没有找到 llama-server.exe。请同时选择 Windows x64 主程序 ZIP 和所需的 CUDA 运行库 ZIP。");
  EXPECT_EQ(server_output(root_ / "fast/runtime/build/bin/llama-server"), "old \n");
  EXPECT_EQ(test::read_file(root_ / "fast/environment.json"), previous_manifest_);
  EXPECT_FALSE(fs::exists(root_ / "fast/.runtime-backup"));
}

// A failure injected at each rename and write of the swap and the manifest: the previous
// runtime and its manifest pair are back, and nothing of the new run stays.
TEST_F(PackageImport, EveryFailedStepRestoresTheRuntimeAndManifest) {
  // Each case fails one step once, through fail_once, and then checks that everything was rolled
  // back.
  install_previous("fast");
  std::string previous_version = test::read_file(root_ / "fast/version.txt");
  struct Case {
    const char* what;
    std::function<bool(const test::FaultyFileOps::Op&)> when;
    std::string error;
  } cases[] = {
      {"runtime to backup", [](const auto& op) { return op.kind == "rename" && op.b.filename() == ".runtime-backup"; },
       "备份现有环境失败：Input/output error (os error 5)"},
      {"new folder to runtime",
       [](const auto& op) { return op.kind == "rename" && op.b.filename() == "runtime" && op.a.filename() == "runtime"; },
       "部署环境失败：Input/output error (os error 5)"},
      {"environment.json", [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "environment.json"; },
       "保存环境清单失败：Input/output error (os error 5)"},
      {"version.txt", [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "version.txt"; },
       "Input/output error (os error 5)"},
      // The pair is written into the new runtime first; these fail its copy in the folder.
      {"environment.json of the folder",
       [&](const auto& op) { return op.kind == "replace_file" && op.a == root_ / "fast/environment.json"; },
       "保存环境清单失败：Input/output error (os error 5)"},
      {"version.txt of the folder",
       [&](const auto& op) { return op.kind == "replace_file" && op.a == root_ / "fast/version.txt"; },
       "Input/output error (os error 5)"},
  };
  // version.txt failures report the bare OS text; the other steps prefix their own message.
  for (const auto& c : cases) {
    ops_.fail_when = c.when;
    dialogs_.answer({base_archive("llama-b200-bin-ubuntu-x64.tar.gz", "new")});
    auto r = run("fast");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(server_output(root_ / "fast/runtime/build/bin/llama-server"), "old \n") << c.what;
    EXPECT_EQ(test::read_file(root_ / "fast/environment.json"), previous_manifest_) << c.what;
    EXPECT_EQ(test::read_file(root_ / "fast/version.txt"), previous_version) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "fast")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the lock file, the manifest pair and the runtime remain: no backup and no staging.
    EXPECT_EQ(names, (std::vector<std::string>{".install.lock", "environment.json", "runtime", "version.txt"})) << c.what;
  }
}

TEST_F(PackageImport, AFailedFirstImportLeavesNoRuntime) {
  // The first import into an empty slot fails at version.txt, and nothing of the new runtime
  // remains.
  ops_.fail_when = [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "version.txt"; };
  dialogs_.answer({base_archive("llama-b1-bin-ubuntu-x64.tar.gz")});
  ASSERT_FALSE(run("fast"));
  EXPECT_FALSE(fs::exists(root_ / "fast/runtime"));
  EXPECT_FALSE(fs::exists(root_ / "fast/environment.json"));
  EXPECT_FALSE(fs::exists(root_ / "fast/version.txt"));
}

TEST_F(PackageImport, LeftoversOfInterruptedRunsAreRepairedUnderTheLock) {
  install_previous("fast");
  fs::path env = root_ / "fast";
  // Swapped but not cleaned: a newer runtime beside an older backup. A failed run must not
  // bring the older one back.
  fs::create_directories(env / ".runtime-backup");
  // The backup holds an "older" server that must never come back.
  test::write_file(env / ".runtime-backup/llama-server", test::fake_server_script("older"));
  // Staging folders left by other runs are swept under the lock, even though this run fails.
  fs::create_directories(env / ".staging-b1-99/downloads");
  fs::create_directories(env / ".import-staging-1-99/runtime");
  dialogs_.answer({runtime_archive("cudart.zip")});
  // With no server picked the run fails, but a runtime with a server outranks the backup.
  ASSERT_FALSE(run("fast"));
  EXPECT_EQ(server_output(env / "runtime/build/bin/llama-server"), "old \n");
  EXPECT_FALSE(fs::exists(env / ".runtime-backup"));
  EXPECT_FALSE(fs::exists(env / ".staging-b1-99"));
  EXPECT_FALSE(fs::exists(env / ".import-staging-1-99"));

  // Between the renames: no runtime, only the backup; it becomes the runtime again.
  fs::rename(env / "runtime", env / ".runtime-backup");
  dialogs_.answer({runtime_archive("cudart.zip")});
  // Only the backup exists, so it is restored as the runtime.
  ASSERT_FALSE(run("fast"));
  EXPECT_EQ(server_output(env / "runtime/build/bin/llama-server"), "old \n");

  // A rollback cut short: a runtime without a server beside a backup with one.
  fs::rename(env / "runtime", env / ".runtime-backup");
  // The runtime has no server while the backup has one, so the backup wins.
  fs::create_directories(env / "runtime/partial");
  dialogs_.answer({runtime_archive("cudart.zip")});
  ASSERT_FALSE(run("fast"));
  EXPECT_EQ(server_output(env / "runtime/build/bin/llama-server"), "old \n");
}

// While another holder keeps the folder's lock, the import refuses and extracts nothing.
TEST_F(PackageImport, OneRunPerEnvironmentFolder) {
  fs::create_directories(root_ / "fast");
  auto held = EnvironmentLock::acquire(root_ / "fast");
  ASSERT_TRUE(held);
  dialogs_.answer({base_archive("a.tar.gz")});
  EXPECT_EQ(run("fast").error(), "该环境正在安装或导入，请等待当前任务完成后再试。");
  EXPECT_FALSE(fs::exists(root_ / "fast/runtime"));
}
