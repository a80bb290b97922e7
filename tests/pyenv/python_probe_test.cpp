// The probe scripts run for real by a virtual environment holding fake wheels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pyenv/environment_install.hpp"
#include "pyenv/hidden_command.hpp"
#include "pyenv/manifest.hpp"
#include "pyenv/model_dependencies.hpp"
#include "pyenv/python_runtime.hpp"
#include "pyenv/python_scripts.hpp"
#include "pyenv/transformers_status.hpp"
#include "tests/pyenv/python_kit.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// Each test builds the fake wheels afresh in its own temporary directory. The clean environment
// here sets no CA, since these tests use no network.
class PythonProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    test::build_fake_wheels(wheels_);
  }
  // An installed environment below T, as the installation leaves it.
  fs::path make_environment(const std::string& id, std::vector<std::string> distributions) {
    const fs::path instance = dir_ / "transformers" / "instances" / id;
    return test::make_fake_venv(instance / "venv", wheels_, distributions);
  }
  pyenv::TransformersEnvironmentStatus check(const std::string& id, const std::string& latest) {
    // The lookup result is dereferenced directly, so the id must name a known profile.
    const auto& p = *pyenv::find_transformers_profile(id);
    return pyenv::check_transformers_environment(settings_, dir_ / "transformers", p.id, p.name, p.id, p.source, latest);
  }
  test::CleanPythonEnvironment env_;
  test::TempDir dir_;
  fs::path wheels_ = dir_ / "wheels";
  pyenv::PyEnvSettings settings_;
};

std::vector<std::string> without(std::vector<std::string> list, const std::string& name) {
  // Removes every copy of `name` from the list and returns the rest.
  std::erase(list, name);
  return list;
}

}  // namespace

TEST_F(PythonProbe, LiveStatusFromTheEnvironmentItself) {
  auto python = make_environment("stable", without(test::complete_environment_distributions(), "peft"));
  test::write_file(dir_ / "transformers/instances/stable/environment.json", R"({"revision":null})");

  // The fake torchaudio fails to import while this variable is set.
  env_.variables().set("KEMBRY_FAKE_TORCHAUDIO_BROKEN", "1");
  auto broken = check("stable", "4.58.0");
  EXPECT_FALSE(broken.installed);
  EXPECT_EQ(broken.python, python.string());
  EXPECT_EQ(broken.transformers_version, "4.57.1");
  EXPECT_EQ(broken.torch_version, "2.11.0");
  // A missing default dependency and an import error are joined in one detail, separated by "；".
  // An environment with an import error is not installed and is never offered an update.
  EXPECT_EQ(broken.detail,
            "缺少默认依赖：peft；组件导入异常：torchaudio: libtorchaudio.so: cannot open shared object file；点击安装可修复");
  EXPECT_FALSE(broken.update_available);
  // A null revision in the manifest reads as an empty revision.
  EXPECT_EQ(broken.installed_revision, "");

  env_.variables().unset("KEMBRY_FAKE_TORCHAUDIO_BROKEN");
  auto peft_only = check("stable", "4.58.0");
  EXPECT_EQ(peft_only.detail, "缺少默认依赖：peft；点击安装可自动补齐");

  test::run_checked(python.string(), {"-m", "pip", "install", "-q", "--no-index", "--find-links", wheels_.string(), "peft"});
  env_.variables().set("KEMBRY_FAKE_CUDA", "1");
  auto complete = check("stable", "4.58.0");
  EXPECT_TRUE(complete.installed);
  EXPECT_TRUE(complete.cuda_available);
  EXPECT_EQ(complete.detail, "环境检测正常");
  // An update is offered only when the latest version (4.58.0) differs from the installed 4.57.1,
  // as the next line's check with 4.57.1 confirms.
  EXPECT_TRUE(complete.update_available);
  EXPECT_FALSE(check("stable", "4.57.1").update_available);

  // The verification of an installation, run by the same interpreter.
  auto run = pyenv::run_probe({.program = python.string(), .args = {"-c", pyenv::install_verify_script()}},
                              std::chrono::minutes(1));
  ASSERT_TRUE(run);
  auto verified = pyenv::interpret_install_verification(*run);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, json::parse(R"({"transformers":"4.57.1","torch":"2.11.0","torchvision":"0.26.0",
                                       "torchaudio":"2.11.0","cuda":true,"missing":[]})"));
}

TEST_F(PythonProbe, BrokenOrMissingInterpreter) {
  // No interpreter: nothing runs, the manifest's revision is not read.
  test::write_file(dir_ / "transformers/instances/development/environment.json", R"({"revision":"abc"})");
  // Without an interpreter the manifest is not read at all, while the latest version is still
  // passed through.
  auto absent = check("development", "abc");
  EXPECT_FALSE(absent.installed);
  EXPECT_EQ(absent.python, "");
  EXPECT_EQ(absent.detail, "尚未安装");
  EXPECT_EQ(absent.installed_revision, "");
  EXPECT_EQ(absent.latest_version, "abc");

  // An interpreter whose probe prints JSON-looking noise and exits 0 is not an installation.
  test::write_file(dir_ / "transformers/instances/development/venv/bin/python",
                   "#!/bin/sh\necho '{\"missing\":[],\"import_errors\":[]}'\n");
  fs::permissions(dir_ / "transformers/instances/development/venv/bin/python", fs::perms::owner_all);
  auto noisy = check("development", "abc");
  EXPECT_FALSE(noisy.installed);
  // Output that looks like JSON is not enough to count as installed. Once an interpreter exists,
  // though, the manifest's revision is reported.
  EXPECT_EQ(noisy.detail, "环境目录存在，但依赖检测失败；请重新安装");
  EXPECT_EQ(noisy.installed_revision, "abc");
}

TEST_F(PythonProbe, MissingImportsWithoutConsent) {
  auto python = make_environment("stable", {"transformers", "timm"});
  test::RecordingEvents events;
  pyenv::PyEnvContext ctx{settings_, &events};
  // The model folder's name has spaces and both kinds of quotes, so its path must reach the probe
  // intact. Empty text removes the requirements file.
  auto precheck = [&](const std::string& requires_text, bool install) {
    const fs::path model = dir_ / "models" / "a model 'quoted' \"x\"";
    fs::create_directories(model);
    if (requires_text.empty()) {
      fs::remove(model / "kembry_requires.txt");
    } else {
      test::write_file(model / "kembry_requires.txt", requires_text);
    }
    return pyenv::check_model_dependencies(ctx, python, model, false, install);
  };
  EXPECT_TRUE(precheck("", false));
  EXPECT_TRUE(precheck("error: no names in this failure", false));
  // timm is already installed, so it drops out. The import name cv2 is turned into the
  // distribution opencv-python-headless.
  EXPECT_EQ(precheck("packages: decord, timm, cv2", false).error(), "KEMBRY_CONFIRM_INSTALL:decord,opencv-python-headless");
  // A dotted module is reported under its distribution name: google.protobuf becomes protobuf.
  EXPECT_EQ(precheck("module: google.protobuf", false).error(), "KEMBRY_CONFIRM_INSTALL:protobuf");
  const std::string unlisted =
      "模型缺少依赖：flash_attn。这些依赖暂不在自动安装白名单中。请确认模型仓库的依赖说明后再安装，避免自动执行未经确认的安装命令。";
  EXPECT_EQ(precheck("packages: decord, flash_attn", false).error(), unlisted);
  EXPECT_EQ(precheck("packages: decord, flash_attn", true).error(), unlisted);  // consent changes nothing here
  // The marker inside noisy stdout text is not taken as a list of missing imports.
  EXPECT_TRUE(precheck("stdout: loading KEMBRY_MISSING_IMPORTS=decord", false));
  // No check here reached an install, so none of them emitted a progress event.
  EXPECT_TRUE(events.snapshot().empty());

  // An environment that cannot import transformers: the probe itself fails.
  auto bare = test::make_fake_venv(dir_ / "bare", wheels_, {});
  // The bare venv lacks transformers, so the probe exits with a traceback. That traceback is
  // returned as the error.
  auto failed = pyenv::check_model_dependencies(ctx, bare, dir_.path(), false, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Transformers 模型依赖预检进程异常退出：Traceback")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("No module named 'transformers'")) << failed.error();
  // An interpreter path that does not exist fails at launch, and the operating system's message is
  // returned.
  auto missing = pyenv::check_model_dependencies(ctx, dir_ / "nowhere/python", dir_.path(), false, false);
  EXPECT_EQ(missing.error(), "检查模型专属依赖失败：No such file or directory (os error 2)");
}

TEST_F(PythonProbe, ReadyRuntimeIsAcceptedWithoutEventsOrNetwork) {
  const fs::path transformers = dir_ / "transformers";
  const fs::path archive = dir_ / "runtime.tar.gz";
  test::build_runtime_archive(archive);
  // This also creates python-runtime for tar's -C. The empty python312 it makes is removed before
  // the rename puts the extracted folder there.
  fs::create_directories(transformers / "python-runtime" / "python312");
  test::run_checked("tar", {"-xzf", archive.string(), "-C", (transformers / "python-runtime").string()});
  fs::remove(transformers / "python-runtime" / "python312");
  fs::rename(transformers / "python-runtime" / "python", transformers / "python-runtime" / "python312");

  test::RecordingEvents events;
  settings_.python_version = test::host_python_version();
  // Nothing answers on port 9, so success here shows the runtime in place was accepted without any
  // download.
  settings_.endpoints.github_web_origin = "https://127.0.0.1:9";  // nothing answers there
  settings_.endpoints.github_release_mirror_origin = "https://127.0.0.1:9";
  pyenv::PyEnvContext ctx{settings_, &events};
  auto ready = pyenv::ensure_python_runtime(ctx, transformers);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, transformers / "python-runtime/python312/bin/python3");
  // A runtime that is already ready emits no progress events.
  EXPECT_TRUE(events.snapshot().empty());
}
