// Index selection, PyTorch and the dedicated runtime against the loopback services, with pip
// and tar run for real.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "pyenv/operation_lock.hpp"
#include "pyenv/model_dependencies.hpp"
#include "pyenv/pip_install.hpp"
#include "pyenv/python_runtime.hpp"
#include "tests/pyenv/index_kit.hpp"
#include "tests/pyenv/python_kit.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<int, std::string>>;

// Progress events after the first `skip`.
Events progress(test::RecordingEvents& events, std::size_t skip = 0) {
  // Every recorded event from `skip` on is expected to be an install-progress event. A wrongly
  // named event fails the test, but its payload is still read, so the result has one entry per
  // recorded event after `skip`.
  Events out;
  auto all = events.snapshot();
  for (std::size_t i = skip; i < all.size(); ++i) {
    const auto& [name, payload] = all[i];
    EXPECT_EQ(name, "transformers-install-progress");
    out.emplace_back(payload["percent"].get<int>(), payload["message"].get<std::string>());
  }
  return out;
}

// Paths below an index prefix that pip asked for, in arrival order, as "prefix" strings.
std::vector<std::string> prefixes_asked(test::FakeServer& server, const std::string& project) {
  // A request counts only when its path is exactly prefix/project/. Consecutive hits on the same
  // prefix collapse into one entry, while a later return to an earlier prefix is listed again.
  // Example: /simple/x/, /simple/x/, /pypi/simple/x/ gives {"/simple", "/pypi/simple"}.
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    for (const char* prefix : test::kIndexPrefixes) {
      if (r.path == std::string(prefix) + "/" + project + "/" &&
          (out.empty() || out.back() != prefix)) {
        out.emplace_back(prefix);
      }
    }
  }
  return out;
}

// Each test gets a child environment that trusts the shared test CA, a temporary directory, and a
// loopback index inside it. SetUp points the endpoints at that index and pins the Python version
// to the host interpreter's.
class LoopbackPip : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.endpoints = index_.endpoints();
    settings_.python_version = test::host_python_version();
  }
  // Tests change settings_ between calls, so the context is rebuilt from the current settings on
  // each call, with progress recorded into events_.
  pyenv::PyEnvContext context() { return {settings_, &events_}; }

  // Declared first, so the environment is cleaned before the index or any child process starts.
  test::CleanPythonEnvironment env_{test::shared_test_certificates().ca_file};
  test::TempDir dir_;
  // Comes after dir_ because members are initialised in declaration order and the index lives in
  // that directory. It is also destroyed before the directory is removed.
  test::LoopbackIndex index_{dir_.path()};
  pyenv::PyEnvSettings settings_;
  test::RecordingEvents events_;
};

}  // namespace

TEST_F(LoopbackPip, IndexOrderFollowsLatencyAndEveryFailureIsListed) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  // The gap between the two delays is far wider than scheduling noise on a loaded machine.
  index_.set_index_root("/simple", {.head_delay = 1000ms});
  index_.fail_index("/pypi/web/simple", 404);
  index_.set_index_root("/pypi/simple", {.head_delay = 120ms});
  const std::vector<std::string> packages = {"kembry-absent"};
  // With 52 and 84 and three sources, attempt i (from 0) reports 52 + i·32/3 with the fraction
  // dropped: 52, 62 and 73. The range end 84 is never itself reported.
  auto r = pyenv::select_pip_index_and_install(context(), python, packages, "安装测试包", 52, 84);
  ASSERT_FALSE(r);
  EXPECT_EQ(progress(events_), (Events{{52, "安装测试包（下载源 1 / 3）…"},
                                       {62, "安装测试包（下载源 2 / 3）…"},
                                       {73, "安装测试包（下载源 3 / 3）…"}}));
  // The fastest root is tried first and the slowest second. The root whose probe fails comes last,
  // even though it was the only one without a delay.
  EXPECT_EQ(prefixes_asked(index_.server(), "kembry-absent"),
            (std::vector<std::string>{"/pypi/simple", "/simple", "/pypi/web/simple"}));
  const auto o = index_.server().origin();
  // The error starts with one heading line. Each source's failure follows in the order it was
  // tried, and the later ones are separated by a blank line.
  const std::string heading = "安装测试包在所有下载源均安装失败：\n" + o + "/pypi/simple: 安装测试包失败（exit code: 1）：";
  EXPECT_TRUE(r.error().starts_with(heading)) << r.error();
  const auto second = r.error().find("\n\n" + o + "/simple: 安装测试包失败（exit code: 1）：");
  const auto third = r.error().find("\n\n" + o + "/pypi/web/simple: 安装测试包失败（exit code: 1）：");
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(second, third);
  EXPECT_NE(r.error().find("No matching distribution found for kembry-absent"), std::string::npos);
  // The probes asked each root without a user agent of their own.
  for (const char* prefix : {"/simple", "/pypi/web/simple", "/pypi/simple"}) {
    auto asked = index_.server().requests_to(prefix);
    ASSERT_FALSE(asked.empty()) << prefix;
    EXPECT_FALSE(asked[0].header("User-Agent")) << prefix;
  }
}

TEST_F(LoopbackPip, FirstAnsweringIndexInstallsWithOneEvent) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  const std::vector<std::string> packages = {"decord"};
  // Only one event, because the first source succeeded and no further attempt was announced. The
  // import below proves the wheel landed in the venv.
  auto r = pyenv::select_pip_index_and_install(context(), python, packages, "安装测试包", 26, 40);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress(events_), (Events{{26, "安装测试包（下载源 1 / 3）…"}}));
  test::run_checked(python.string(), {"-c", "import decord"});
}

// A private-CA mirror set through the endpoints file (extra_ca_file): pip is told that CA, not
// only the application's own HTTP clients. Nothing in the environment tells pip here.
TEST_F(LoopbackPip, PipTrustsTheExtraCaOfTheEndpoints) {
  // With PIP_CERT gone, the only way pip can trust the loopback server's certificate is the extra
  // CA that the installer passes on. Both installs succeeding show it reached pip.
  env_.variables().unset("PIP_CERT");
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  const std::vector<std::string> packages = {"decord"};
  auto r = pyenv::select_pip_index_and_install(context(), python, packages, "安装测试包", 26, 40);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress(events_), (Events{{26, "安装测试包（下载源 1 / 3）…"}}));
  ASSERT_TRUE(pyenv::install_pytorch_cu128(context(), python));
  test::run_checked(python.string(), {"-c", "import decord, torch"});

  // The bundle keeps the system's CAs beside the extra one, and goes with its run.
  auto certificates = pyenv::PipCertificates::prepare(settings_.endpoints);
  ASSERT_TRUE(certificates) << certificates.error();
  // With an extra CA set, the arguments are exactly "--cert" and the path of a generated bundle
  // file.
  auto args = certificates->args();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--cert");
  const std::string bundle = test::read_file(args[1]);
  const std::string extra = test::read_file(settings_.endpoints.extra_ca_file);
  EXPECT_TRUE(bundle.ends_with(extra));
  EXPECT_GT(bundle.size(), extra.size()) << "the system's CAs come first";
  { auto gone = std::move(*certificates); }
  EXPECT_FALSE(fs::exists(args[1]));
  settings_.endpoints.extra_ca_file.clear();
  // Without an extra CA no bundle is made, and pip gets no --cert argument at all.
  EXPECT_TRUE(pyenv::PipCertificates::prepare(settings_.endpoints)->args().empty());
}

TEST_F(LoopbackPip, NoIndexAnswersAtAll) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  // Nothing listens on port 9, so every probe and every pip attempt fails.
  for (auto* field : {&settings_.endpoints.pypi_origin, &settings_.endpoints.pypi_mirror_origin,
                      &settings_.endpoints.pypi_mirror2_origin}) {
    *field = "https://127.0.0.1:9";
  }
  const std::vector<std::string> packages = {"decord"};
  auto r = pyenv::select_pip_index_and_install(context(), python, packages, "更新 pip 工具", 25, 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(progress(events_), (Events{{25, "更新 pip 工具（下载源 1 / 3）…"},
                                       {27, "更新 pip 工具（下载源 2 / 3）…"},
                                       {29, "更新 pip 工具（下载源 3 / 3）…"}}));
  // With no probe answering, the sources keep their listed order: root index, then
  // /pypi/web/simple, then /pypi/simple. The first failure follows the heading after a single
  // newline. The later ones follow a blank line. Percents: 25 + i·7/3 gives 25, 27, 29.
  const auto a = r.error().find("\nhttps://127.0.0.1:9/simple: 更新 pip 工具失败（exit code: 1）：");
  const auto b = r.error().find("\n\nhttps://127.0.0.1:9/pypi/web/simple: 更新 pip 工具失败");
  const auto c = r.error().find("\n\nhttps://127.0.0.1:9/pypi/simple: 更新 pip 工具失败");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
      << r.error();
}

TEST_F(LoopbackPip, PyTorchFallsBackFromTheMirror) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  // Only the first PyTorch source fails, so the second one, "2 / 2", must deliver all three
  // packages.
  index_.fail_index("/pytorch/whl/cu128", 404);
  auto r = pyenv::install_pytorch_cu128(context(), python);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress(events_),
            (Events{{35, "正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 1 / 2）…"},
                    {43, "正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 2 / 2）…"}}));
  EXPECT_EQ(test::run_checked(python.string(), {"-c", "import torch, torchvision, torchaudio; print(torch.__version__, "
                                                      "torchvision.__version__, torchaudio.__version__)"}),
            "2.11.0 0.26.0 2.11.0\n");
  // Requests under /whl/cu128/torch/ prove the wheels really came from the fallback source.
  EXPECT_GT(index_.server().count("/whl/cu128/torch/"), 0u);
}

TEST_F(LoopbackPip, ModelDependenciesWithConsent) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {"transformers"});
  const fs::path model = dir_ / "model";
  test::write_file(model / "kembry_requires.txt", "packages: decord, timm\n");
  // Without consent the missing names are returned as a confirmation request, and not a single
  // request reaches the index.
  auto asked = pyenv::check_model_dependencies(context(), python, model, true, false);
  EXPECT_EQ(asked.error(), "KEMBRY_CONFIRM_INSTALL:decord,timm");
  EXPECT_EQ(index_.server().total_requests(), 0u);

  auto installed = pyenv::check_model_dependencies(context(), python, model, true, true);
  ASSERT_TRUE(installed) << installed.error();
  // Both events carry 26. The consent message comes first, then the single attempt on the first
  // source.
  EXPECT_EQ(progress(events_), (Events{{26, "用户已确认安装模型缺少的依赖：decord、timm…"},
                                       {26, "安装模型运行所需的专属依赖（下载源 1 / 3）…"}}));
  // Nothing missing any more: success, nothing installed.
  const auto requests = index_.server().total_requests();
  EXPECT_TRUE(pyenv::check_model_dependencies(context(), python, model, true, true));
  // An unchanged request count shows that the third check installed nothing.
  EXPECT_EQ(index_.server().total_requests(), requests);

  // The fake lmdb installs without providing its module.
  test::write_file(model / "kembry_requires.txt", "packages: lmdb\n");
  auto still = pyenv::check_model_dependencies(context(), python, model, true, true);
  // An install that succeeds but still leaves the module missing is reported as an error, not as
  // success.
  EXPECT_EQ(still.error(), "已尝试安装模型依赖，但仍检测到缺少模块：lmdb。请查看 Transformers 环境日志。");
}

TEST_F(LoopbackPip, WebServiceDependenciesAndTheOperationLock) {
  auto python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  {
    // While `held` lives, any other Transformers operation is refused. Leaving the scope releases
    // it, so the next call can proceed.
    auto held = pyenv::begin_transformers_operation();
    ASSERT_TRUE(held);
    EXPECT_EQ(pyenv::ensure_web_service_dependencies(context(), python).error(),
              "另一个 Transformers 环境操作正在进行，请稍后再试。");
  }
  auto r = pyenv::ensure_web_service_dependencies(context(), python);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress(events_), (Events{{8, "安装 Transformers 本地 Web 服务依赖（下载源 1 / 3）…"}}));
  test::run_checked(python.string(), {"-c", "import fastapi, uvicorn, PIL, soundfile"});
}

namespace {

// SetUp builds a good runtime archive and computes the layout once from the settings as they are
// at that point.
class LoopbackRuntime : public LoopbackPip {
 protected:
  void SetUp() override {
    LoopbackPip::SetUp();
    test::build_runtime_archive(archive_);
    rt_ = pyenv::python_runtime_layout(transformers_, settings_);
  }
  // Each call starts a fresh ensure with the current settings, so a test can change settings_
  // between calls.
  std::expected<fs::path, std::string> ensure() { return pyenv::ensure_python_runtime(context(), transformers_); }
  // A runtime already in place whose interpreter fails every check.
  void install_broken_runtime() {
    test::write_file(rt_.interpreter, "#!/bin/sh\nexit 3\n");
    fs::permissions(rt_.interpreter, fs::perms::owner_all);
    test::write_file(rt_.dir / "old-marker", "old");
  }
  // The names are sorted so the comparison does not depend on directory order. Any staging folder,
  // backup, archive or old-layout file left under the root would show up here.
  std::vector<std::string> runtime_folder_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rt_.root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path transformers_ = dir_ / "env" / "transformers";
  fs::path archive_ = dir_ / "served" / "runtime.tar.gz";
  pyenv::PythonRuntimeLayout rt_;
};

}  // namespace

TEST_F(LoopbackRuntime, DeploysFromTheMirrorThenReusesIt) {
  // The two flags choose which of the release and mirror paths answer. Here only the mirror does,
  // so the release is asked once and fails.
  index_.serve_runtime_archive(archive_, settings_.runtime_archive_name, false, true);
  // Leftovers of an old runtime layout in the root. The entry check below expects them gone after
  // deployment.
  test::write_file(rt_.root / "python-3.12.10-embed-amd64.zip", "old layout");
  test::write_file(rt_.root / "get-pip.py", "old layout");
  auto deployed = ensure();
  ASSERT_TRUE(deployed) << deployed.error();
  EXPECT_EQ(*deployed, rt_.interpreter);
  EXPECT_EQ(progress(events_), (Events{{5, "正在下载 Kembry 专用 Python 3.12 完整运行时…"},
                                       {12, "正在解压完整 Python 运行时…"},
                                       {16, "正在验证 Kembry 专用 Python、venv 和 pip…"}}));
  // After deployment only python312 remains: the old files are removed and the downloaded archive
  // is not left in the root.
  EXPECT_EQ(runtime_folder_entries(), std::vector<std::string>{"python312"});
  EXPECT_EQ(index_.server().count(std::string(test::kRuntimeReleasePath) + settings_.runtime_archive_name), 1u);
  EXPECT_EQ(index_.server().count(std::string(test::kRuntimeMirrorPath) + settings_.runtime_archive_name), 1u);

  const auto requests = index_.server().total_requests();
  const auto seen = events_.snapshot().size();
  ASSERT_TRUE(ensure());
  // The second ensure reuses the runtime already in place, with no progress events and no
  // requests.
  EXPECT_TRUE(progress(events_, seen).empty());
  EXPECT_EQ(index_.server().total_requests(), requests);
}

// An inherited PYTHONHOME or PYTHONPATH would send every interpreter to another installation:
// the runtime's check fails, it is downloaded again, and its verification fails too.
TEST_F(LoopbackRuntime, AnInheritedPythonHomeOrPathChangesNothing) {
  auto venv_python = test::make_fake_venv(dir_ / "venv", index_.wheels(), {});
  env_.variables().set("PYTHONHOME", (dir_ / "elsewhere").string());
  env_.variables().set("PYTHONPATH", (dir_ / "elsewhere/lib").string());
  // Here only the release path answers.
  index_.serve_runtime_archive(archive_, settings_.runtime_archive_name, true, false);
  auto deployed = ensure();
  ASSERT_TRUE(deployed) << deployed.error();
  const auto requests = index_.server().total_requests();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(index_.server().total_requests(), requests) << "the runtime in place is reused";

  const std::vector<std::string> packages = {"decord"};
  auto r = pyenv::select_pip_index_and_install(context(), venv_python, packages, "安装测试包", 26, 40);
  ASSERT_TRUE(r) << r.error();
  // The import check unsets both variables itself. PYTHONHOME pointing at a missing directory
  // would stop this interpreter from starting, whatever the installer did.
  auto imported = platform::run_process(
      {.program = venv_python.string(), .args = {"-c", "import decord"}, .env_unset = {"PYTHONHOME", "PYTHONPATH"}});
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->status.success()) << imported->stderr_text;
}

TEST_F(LoopbackRuntime, FailedRuntimeIsReplacedOnlyOnceTheNewOneIsReady) {
  install_broken_runtime();
  // Nothing to download: the old runtime stays untouched.
  index_.serve_runtime_archive(archive_, settings_.runtime_archive_name, false, false);
  // Both paths answer 404, so the download fails before anything in place is touched.
  auto failed = ensure();
  ASSERT_FALSE(failed);
  const auto o = index_.server().origin();
  const auto name = settings_.runtime_archive_name;
  // Each source's failure gets its own line, release first, then mirror, each naming the URL
  // twice.
  EXPECT_EQ(failed.error(),
            "下载 Kembry 专用 Python 完整运行时失败：\n" + o + test::kRuntimeReleasePath + name +
                ": Python 完整运行时下载响应异常：HTTP 404 Not Found from " + o + test::kRuntimeReleasePath + name +
                "\n" + o + test::kRuntimeMirrorPath + name +
                ": Python 完整运行时下载响应异常：HTTP 404 Not Found from " + o + test::kRuntimeMirrorPath + name);
  EXPECT_EQ(test::read_file(rt_.dir / "old-marker"), "old");
  // A failed download leaves no partial archive behind.
  EXPECT_FALSE(fs::exists(rt_.archive));

  // An archive without the expected top folder: staging removed, archive kept, old runtime kept.
  test::build_runtime_archive(archive_, "cpython");
  index_.serve_runtime_archive(archive_, name, true, false);
  auto unpacked = ensure();
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "Python 运行时解压后没有找到预期文件：" + (rt_.staging / "python/bin/python3").string());
  EXPECT_FALSE(fs::exists(rt_.staging));
  EXPECT_TRUE(fs::exists(rt_.archive));
  EXPECT_EQ(test::read_file(rt_.dir / "old-marker"), "old");

  // A good archive: swapped in, the old one gone with its backup.
  test::build_runtime_archive(archive_);
  auto replaced = ensure();
  ASSERT_TRUE(replaced) << replaced.error();
  // The old runtime is gone and no backup folder remains beside python312.
  EXPECT_FALSE(fs::exists(rt_.dir / "old-marker"));
  EXPECT_EQ(runtime_folder_entries(), std::vector<std::string>{"python312"});
}

TEST_F(LoopbackRuntime, FailedVerificationBringsTheOldRuntimeBack) {
  install_broken_runtime();
  index_.serve_runtime_archive(archive_, settings_.runtime_archive_name, true, true);
  // The layout was computed in SetUp, so only the verification's expected version changes. The
  // fresh runtime runs the host Python and fails the version assertion.
  settings_.python_version = "3.99";  // the new runtime fails its verification too
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("验证 Kembry 专用 Python 完整运行时失败（exit code: 1）：")) << r.error();
  EXPECT_NE(r.error().find("AssertionError"), std::string::npos) << r.error();
  // The old runtime is restored even though it was broken itself: a failed replacement never
  // leaves less than before.
  EXPECT_EQ(test::read_file(rt_.dir / "old-marker"), "old");
  // No staging or backup folder is left after the rollback.
  EXPECT_EQ(runtime_folder_entries(), std::vector<std::string>{"python312"});
}

TEST_F(LoopbackRuntime, PinnedDigestRejectsAnyOtherArchive) {
  index_.serve_runtime_archive(archive_, settings_.runtime_archive_name, true, true);
  // The pinned digest differs from the served archive's, so the archive from each source fails the
  // check.
  settings_.runtime_archive_sha256 = std::string(64, '0');
  auto r = ensure();
  ASSERT_FALSE(r);
  // sha256sum prints the 64 hex digits first, so the first 64 characters are the archive's real
  // digest.
  const auto digest = test::run_checked("sha256sum", {archive_.string()}).substr(0, 64);
  const std::string mismatch = "Python 完整运行时校验失败：SHA-256 为 " + digest + "，应为 " + std::string(64, '0');
  EXPECT_NE(r.error().find(test::kRuntimeReleasePath + settings_.runtime_archive_name + ": " + mismatch), std::string::npos)
      << r.error();
  EXPECT_NE(r.error().find(test::kRuntimeMirrorPath + settings_.runtime_archive_name + ": " + mismatch), std::string::npos)
      << r.error();
  // A rejected archive leaves no runtime directory at all.
  EXPECT_FALSE(fs::exists(rt_.dir));

  // Pinning the real digest lets the same archive through.
  settings_.runtime_archive_sha256 = digest;
  auto ok = ensure();
  ASSERT_TRUE(ok) << ok.error();
}
