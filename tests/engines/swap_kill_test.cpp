// A process ended at every file-system step of an install or import, as a SIGKILL would end it:
// in a forked child whose file operations _exit() before a chosen step or half way through it.
// Afterwards the listing, the folder's environment.json/version.txt and the runtime must name
// one build (the old or the new, never a mix), a failing run must not lose that build, and the
// next successful run must leave nothing behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "engines/listing.hpp"
#include "engines/official_install.hpp"
#include "engines/package_import.hpp"
#include "engines/special_install.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/engines/fake_github.hpp"
#include "tests/engines/fakes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
namespace fs = std::filesystem;

namespace {

constexpr int kDied = 77;

enum class When { before, midway };

// Ends the process at file operation number `at` (counted from 0). Half way: a temporary of
// the pair written but not renamed, a file truncated, or the files below a folder removed with
// its folders still standing.
class DyingFileOps final : public FileOps {
 public:
  DyingFileOps(int at, When when) : at_(at), when_(when) {}
  // When set, writing version.txt into this folder fails once (a full disk at the publish step),
  // so the steps of the rollback are reached too.
  fs::path fail_version_in;

  std::error_code rename(const fs::path& from, const fs::path& to) override {
    step([] {});
    return FileOps::rename(from, to);
  }
  std::error_code remove_all(const fs::path& p) override {
    step([&] {
      std::error_code ec;
      std::vector<fs::path> files;
      for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) files.push_back(it->path());
      }
      for (const auto& f : files) fs::remove(f, ec);
    });
    return FileOps::remove_all(p);
  }
  std::error_code create_directories(const fs::path& p) override {
    step([] {});
    return FileOps::create_directories(p);
  }
  std::error_code write_file(const fs::path& p, std::string_view text) override {
    step([&] { test::write_file(p, ""); });
    return FileOps::write_file(p, text);
  }
  std::error_code replace_file(const fs::path& p, std::string_view text) override {
    step([&] { test::write_file(fs::path(p.string() + ".tmp-" + std::to_string(::getpid()) + "-0"), std::string(text)); });
    if (!fail_version_in.empty() && p == fail_version_in / "version.txt") {
      fail_version_in.clear();
      return {ENOSPC, std::system_category()};
    }
    return FileOps::replace_file(p, text);
  }

 private:
  template <class Half>
  void step(Half half) {
    if (count_++ != at_) return;
    if (when_ == When::midway) half();
    ::_exit(kDied);
  }
  int at_;
  When when_;
  int count_ = 0;
};

// Runs `body` in a child with DyingFileOps; true when the child died at the step, false when
// the run got through all its steps (succeeding, or failing when `fail_version_in` is set).
bool die_at(int at, When when, const fs::path& fail_version_in, Services& services, const std::function<bool()>& body) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);  // a run that hangs ends by SIGALRM instead of holding the test
    DyingFileOps ops(at, when);
    ops.fail_version_in = fail_version_in;
    services.files = &ops;
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  int code = WEXITSTATUS(status);
  int finished = fail_version_in.empty() ? 0 : 1;
  EXPECT_TRUE(code == kDied || code == finished) << "exit code " << code << " at step " << at;
  return code == kDied;
}

std::string marker_of(const std::string& version) { return "build-" + version; }

std::string base_build(const std::string& version) {
  return test::make_tar_gz(
      {test::file_entry("build/bin/llama-server", test::fake_server_script(marker_of(version)), 0755),
       test::file_entry("build/bin/libllama.so", "lib " + version)});
}

// The build the listing shows for `id` ("" when none), after checking that the listing, the
// folder's pair and the runtime all name it.
std::string agreed_build(const fs::path& root, const std::string& id) {
  auto list = list_all_installations(root.string());
  EXPECT_TRUE(list) << list.error();
  if (!list) return "?";
  const fs::path env = root / id;
  for (const auto& item : *list) {
    if (item.id != id) continue;
    EXPECT_EQ(item.path, env.string());
    EXPECT_EQ(test::read_file(item.executable), test::fake_server_script(marker_of(item.version)))
        << "the listed version is the build in runtime/";
    json manifest = json::parse(test::read_file(env / "environment.json"));
    EXPECT_EQ(manifest["version"], item.version) << "environment.json names the listed build";
    EXPECT_EQ(manifest["executable"], item.executable);
    EXPECT_EQ(manifest["installed_at"], item.installed_at);
    EXPECT_NE(manifest["asset"].get<std::string>().find(item.version), std::string::npos) << manifest["asset"];
    EXPECT_EQ(test::read_file(env / "version.txt"), item.version + "\n") << "version.txt names the listed build";
    return item.version;
  }
  return "";
}

// What an environment folder holds once a run has finished: nothing of an earlier run's.
std::set<std::string> folder_names(const fs::path& env) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(env, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}
const std::set<std::string> kSettled = {".install.lock", "environment.json", "runtime", "version.txt"};

class SwapKill : public ::testing::Test {
 protected:
  SwapKill() {
    services_.dialogs = &dialogs_;
    services_.events = &events_;
    services_.pid = 4242;
    services_.endpoints = github_.endpoints();
    for (const char* v : {"b100", "b200", "b300"}) test::write_file(picks_ / archive_name(v), base_build(v));
    test::write_file(picks_ / "no-server.zip", test::make_zip({test::file_entry("readme.txt", "r")}));
  }

  static std::string archive_name(const std::string& version) { return "llama-" + version + "-bin-ubuntu-x64.tar.gz"; }

  bool import(const std::string& slot, const std::string& version) {
    dialogs_.answer({picks_ / (version.empty() ? "no-server.zip" : archive_name(version))});
    auto r = import_llama_environment(services_, {slot, "Fast", "等待导入", "手动导入环境包", root_->path().string()});
    return r.has_value();
  }

  // For each step of `run` (the b100 → b200 update, or the first install when `previous` is
  // empty) and each way of dying there: the state left agrees, a failing import keeps it, and
  // an import of b300 then succeeds and leaves a clean folder. With `failing_publish` the run
  // fails after its swap, so the steps of its rollback are killed too. Returns the number of steps.
  int kill_everywhere(const std::string& slot, const std::string& previous, const std::function<bool()>& run,
                      bool failing_publish = false) {
    int steps = 0;
    for (When when : {When::before, When::midway}) {
      for (int at = 0;; ++at) {
        SCOPED_TRACE(testing::Message() << "slot " << slot << (when == When::before ? ", died before" : ", died during")
                                        << " step " << at);
        root_ = std::make_unique<test::TempDir>();
        services_.files = &real_file_ops();
        if (!previous.empty()) EXPECT_TRUE(import(slot, previous));
        bool died = die_at(at, when, failing_publish ? root_->path() / slot : fs::path(), services_, run);
        if (HasFailure()) return steps;
        std::set<std::string> allowed = {previous, "b200"};
        std::string after_kill = agreed_build(root_->path(), slot);
        EXPECT_TRUE(allowed.contains(after_kill)) << "listed " << after_kill;
        if (!died) EXPECT_EQ(after_kill, failing_publish ? previous : "b200");

        EXPECT_FALSE(import(slot, "")) << "an archive without a server fails";
        EXPECT_EQ(agreed_build(root_->path(), slot), after_kill) << "a failed run keeps the build that was there";
        EXPECT_TRUE(import(slot, "b300"));
        EXPECT_EQ(agreed_build(root_->path(), slot), "b300");
        EXPECT_EQ(folder_names(root_->path() / slot), kSettled);
        if (HasFailure() || !died) {
          steps = std::max(steps, at);
          break;
        }
      }
    }
    return steps;
  }

  std::unique_ptr<test::TempDir> root_;
  test::TempDir picks_;
  test::ScriptedDialogs dialogs_;
  test::RecordingEvents events_;
  test::FakeGitHub github_;
  Services services_;
};

}  // namespace

TEST_F(SwapKill, PackageImportIntoTheOfficialAndADedicatedSlot) {
  for (const char* slot : {"llama.cpp", "fast"}) {
    for (const char* previous : {"b100", ""}) {
      int steps = kill_everywhere(slot, previous, [&] { return import(slot, "b200"); });
      EXPECT_GE(steps, 6) << "every step of the swap was reached";
      int failing = kill_everywhere(slot, previous, [&] { return import(slot, "b200"); }, true);
      EXPECT_GE(failing, steps + 2) << "the steps of the rollback were reached too";
    }
  }
}

TEST_F(SwapKill, OfficialInstall) {
  github_.publish("ggml-org/llama.cpp", "b200", {{archive_name("b200"), base_build("b200"), nullptr}});
  int steps = kill_everywhere("llama.cpp", "b100", [&] {
    auto r = install_llama_cpp(services_, {github_.download_url("ggml-org/llama.cpp", "b200", archive_name("b200")),
                                           archive_name("b200"), "b200", root_->path().string()});
    return r.has_value();
  });
  EXPECT_GE(steps, 6);
}

TEST_F(SwapKill, DedicatedInstall) {
  json release = github_.publish("acme/fast", "b200", {{archive_name("b200"), base_build("b200"), nullptr}});
  std::vector<SpecialInstallAsset> assets;
  for (const auto& a : release["assets"]) assets.push_back({a["name"], a["browser_download_url"], a["size"], "base"});
  int steps = kill_everywhere("fast", "b100", [&] {
    auto r = install_special_llama_cpp(services_, {"fast", "Fast", github_.hub.url("/acme/fast/releases/tag/b200"), "CPU",
                                                   "b200", assets, root_->path().string()});
    return r.has_value();
  });
  EXPECT_GE(steps, 6);
}
