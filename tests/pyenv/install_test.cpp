// Whole installations through the dispatcher and through `kembry invoke`, against the loopback
// services, with tar, venv and pip run for real.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <sstream>

#include "core/dispatcher.hpp"
#include "platform/process.hpp"
#include "pyenv/commands.hpp"
#include "tests/pyenv/index_kit.hpp"
#include "tests/pyenv/python_kit.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

using Events = std::vector<std::pair<int, std::string>>;

const std::string kSha = "4f1c2ab03d5e6f7a8b9c0d1e2f3a4b5c6d7e8f90";

class LoopbackInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.variables().set("KEMBRY_PYTHON_RUNTIME_VERSION", test::host_python_version());
    test::build_runtime_archive(archive_);
    index_.serve_runtime_archive(archive_, "cpython-3.12.16+20261110-x86_64-unknown-linux-gnu-install_only.tar.gz",
                                 true, true);
    test::build_development_archive(dir_ / "served" / "dev.zip", kSha);
  }

  std::shared_ptr<test::RecordingReply> call(std::string_view name, json args) {
    core::CommandContext ctx;
    ctx.events = events_;
    ctx.endpoints = std::make_shared<const core::Endpoints>(index_.endpoints());
    core::BodyRegistry bodies;
    pyenv::register_commands(bodies);
    core::Dispatcher d(ctx, std::move(bodies));
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_TRUE(d.invoke(name, std::move(args), reply));
    EXPECT_TRUE(reply->wait(std::chrono::minutes(5)));
    return reply;
  }
  std::shared_ptr<test::RecordingReply> install(const std::string& id) {
    return call("install_transformers_environment", {{"environmentsRoot", root_.string()}, {"environmentId", id}});
  }
  Events progress_since(std::size_t skip) {
    Events out;
    auto all = events_->snapshot();
    for (std::size_t i = skip; i < all.size(); ++i) {
      EXPECT_EQ(all[i].first, "transformers-install-progress");
      out.emplace_back(all[i].second["percent"].get<int>(), all[i].second["message"].get<std::string>());
    }
    return out;
  }
  std::size_t pip_index_requests() {
    std::size_t n = 0;
    for (const auto& r : index_.server().requests()) {
      for (const char* prefix : test::kIndexPrefixes) n += r.path.starts_with(prefix);
    }
    return n;
  }

  test::CleanPythonEnvironment env_{test::shared_test_certificates().ca_file};
  test::TempDir dir_;
  test::LoopbackIndex index_{dir_.path()};
  fs::path archive_ = dir_ / "served" / "runtime.tar.gz";
  fs::path root_ = dir_ / "Environments";
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
};

std::string expected_manifest(const std::string& id, const std::string& name, const std::string& source,
                              const std::string& python, const std::string& installed_at, const std::string& revision,
                              const std::string& transformers) {
  return fmt::format(
      "{{\n"
      "  \"cuda_available\": false,\n"
      "  \"default_dependency_profile\": \"multimodal-windows-v1\",\n"
      "  \"dependencies_complete\": true,\n"
      "  \"engine\": \"transformers\",\n"
      "  \"id\": \"{0}\",\n"
      "  \"installed_at\": \"{4}\",\n"
      "  \"kind\": \"{0}\",\n"
      "  \"name\": \"{1}\",\n"
      "  \"python\": \"{3}\",\n"
      "  \"revision\": {5},\n"
      "  \"source\": \"{2}\",\n"
      "  \"torch_version\": \"2.11.0\",\n"
      "  \"torchaudio_version\": \"2.11.0\",\n"
      "  \"torchvision_version\": \"0.26.0\",\n"
      "  \"transformers_version\": \"{6}\"\n"
      "}}",
      id, name, source, python, installed_at, revision, transformers);
}

std::string installed_at(const std::string& manifest) {
  std::smatch m;
  static const std::regex field("\"installed_at\": \"([0-9]+)\"");
  return std::regex_search(manifest, m, field) ? m[1].str() : std::string("missing");
}

ordered_json expected_status(const std::string& id, const std::string& name, const std::string& source,
                             const fs::path& root, const std::string& transformers, const std::string& latest,
                             bool update, const std::string& revision) {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["kind"] = id;
  j["installed"] = true;
  j["path"] = (root / "transformers/instances" / id).string();
  j["python"] = (root / "transformers/instances" / id / "venv/bin/python").string();
  j["transformers_version"] = transformers;
  j["torch_version"] = "2.11.0";
  j["cuda_available"] = false;
  j["source"] = source;
  j["detail"] = "环境检测正常";
  j["latest_version"] = latest;
  j["update_available"] = update;
  j["installed_revision"] = revision;
  return j;
}

}  // namespace

TEST_F(LoopbackInstall, StableInstallThenUpdate) {
  auto first = install("stable");
  ASSERT_TRUE(first->value) << first->error.value_or("");
  EXPECT_EQ(progress_since(0), (Events{{5, "正在下载 Kembry 专用 Python 3.12 完整运行时…"},
                                       {12, "正在解压完整 Python 运行时…"},
                                       {16, "正在验证 Kembry 专用 Python、venv 和 pip…"},
                                       {20, "正在创建 Transformers Stable 独立虚拟环境…"},
                                       {25, "更新 pip 工具（下载源 1 / 3）…"},
                                       {35, "正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 1 / 2）…"},
                                       {52, "安装 Transformers 通用基础、多模态及推理服务依赖（下载源 1 / 3）…"},
                                       {84, "安装或更新 Transformers 正式版（下载源 1 / 3）…"},
                                       {97, "正在验证 PyTorch 三件套、默认依赖和 CUDA…"},
                                       {100, "Transformers Stable 安装完成"}}));
  const fs::path instance = root_ / "transformers/instances/stable";
  const auto manifest = test::read_file(instance / "environment.json");
  EXPECT_EQ(manifest, expected_manifest("stable", "Transformers Stable", "pypi", (instance / "venv/bin/python").string(),
                                        installed_at(manifest), "null", "4.57.1"));
  EXPECT_EQ(*first->value, expected_status("stable", "Transformers Stable", "pypi", root_, "4.57.1", "4.57.1", false, ""));
  for (const auto& r : index_.server().requests_to(test::kPypiJsonPath)) {
    EXPECT_EQ(r.header("User-Agent"), "Kembry/Transformers-Environment");
  }

  // An update: runtime and venv are reused; a failed final query only empties the latest text.
  index_.server().route(test::kPypiJsonPath, test::Response::with_status(503));
  const auto seen = events_->snapshot().size();
  auto second = install("stable");
  ASSERT_TRUE(second->value) << second->error.value_or("");
  auto events = progress_since(seen);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (std::pair<int, std::string>{25, "更新 pip 工具（下载源 1 / 3）…"}));
  EXPECT_EQ(events.back(), (std::pair<int, std::string>{100, "Transformers Stable 安装完成"}));
  EXPECT_EQ(*second->value, expected_status("stable", "Transformers Stable", "pypi", root_, "4.57.1", "", false, ""));

  // The live listing: stable installed and behind the newest release, development absent.
  index_.server().route(test::kPypiJsonPath, test::Response::json(R"({"info":{"version":"4.58.0"}})"));
  index_.server().route(test::kGithubCommitPath, test::Response::with_status(404));
  auto listed = call("get_transformers_environments", {{"environmentsRoot", root_.string()}});
  ASSERT_TRUE(listed->value) << listed->error.value_or("");
  EXPECT_EQ((*listed->value)[0], expected_status("stable", "Transformers Stable", "pypi", root_, "4.57.1", "4.58.0", true, ""));
  EXPECT_EQ((*listed->value)[1]["id"], "development");
  EXPECT_EQ((*listed->value)[1]["detail"], "尚未安装");
  EXPECT_EQ((*listed->value)[1]["latest_version"], "");

  // A version text of 60 KB is compared like any other.
  std::string long_version = "5";
  for (int i = 0; i < 30000; ++i) long_version += ".0";
  index_.server().route(test::kPypiJsonPath, test::Response::json(json{{"info", {{"version", long_version}}}}.dump()));
  listed = call("get_transformers_environments", {{"environmentsRoot", root_.string()}});
  ASSERT_TRUE(listed->value) << listed->error.value_or("");
  EXPECT_EQ((*listed->value)[0],
            expected_status("stable", "Transformers Stable", "pypi", root_, "4.57.1", long_version, true, ""));
}

TEST_F(LoopbackInstall, DevelopmentInstallFromTheCommitArchive) {
  index_.server().route(test::kGithubCommitPath, test::Response::with_status(503));
  auto refused = install("development");
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(*refused->error, "查询 Transformers GitHub 主分支失败：HTTP 503 Service Unavailable from " +
                                 index_.server().url(test::kGithubCommitPath));
  EXPECT_TRUE(fs::is_directory(root_ / "transformers/instances/development"));
  EXPECT_EQ(pip_index_requests(), 0u);

  index_.serve_development_commit(kSha, dir_ / "served" / "dev.zip");
  const auto seen = events_->snapshot().size();
  auto installed = install("development");
  ASSERT_TRUE(installed->value) << installed->error.value_or("");
  EXPECT_EQ(progress_since(seen), (Events{{20, "正在创建 Transformers Development 独立虚拟环境…"},
                                          {25, "更新 pip 工具（下载源 1 / 3）…"},
                                          {35, "正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 1 / 2）…"},
                                          {52, "安装 Transformers 通用基础、多模态及推理服务依赖（下载源 1 / 3）…"},
                                          {84, "安装或更新 Transformers GitHub 开发版（下载源 1 / 3）…"},
                                          {97, "正在验证 PyTorch 三件套、默认依赖和 CUDA…"},
                                          {100, "Transformers Development 安装完成"}}));
  const fs::path instance = root_ / "transformers/instances/development";
  const auto manifest = test::read_file(instance / "environment.json");
  EXPECT_EQ(manifest, expected_manifest("development", "Transformers Development", "git",
                                        (instance / "venv/bin/python").string(), installed_at(manifest),
                                        "\"" + kSha + "\"", "5.0.0.dev0"));
  EXPECT_EQ(*installed->value, expected_status("development", "Transformers Development", "git", root_, "5.0.0.dev0",
                                               kSha, false, kSha));
  EXPECT_EQ(index_.server().count("/huggingface/transformers/archive/" + kSha + ".zip"), 1u);
}

TEST_F(LoopbackInstall, KembryInvokePrintsProgressAndTheStatus) {
  test::write_file(dir_ / "endpoints.json", to_compact_json(ordered_json{
                                                {"github_web_origin", index_.server().origin()},
                                                {"github_api_origin", index_.server().origin()},
                                                {"github_release_mirror_origin", index_.server().origin()},
                                                {"pypi_origin", index_.server().origin()},
                                                {"pypi_mirror_origin", index_.server().origin()},
                                                {"pypi_mirror2_origin", index_.server().origin()},
                                                {"pytorch_index_origin", index_.server().origin()},
                                                {"pytorch_mirror_origin", index_.server().origin()},
                                                {"extra_ca_file", index_.server().ca_file().string()},
                                            }));
  auto run = platform::run_process(
      {.program = KEMBRY_BINARY,
       .args = {"invoke", "install_transformers_environment",
                to_compact_json(ordered_json{{"environmentsRoot", root_.string()}, {"environmentId", "stable"}})},
       .env_set = {{"KEMBRY_ENDPOINTS_FILE", (dir_ / "endpoints.json").string()}},
       .timeout = std::chrono::minutes(5)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 0) << run->stdout_text << run->stderr_text;
  std::vector<ordered_json> lines;
  std::istringstream in(run->stdout_text);
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 11u) << run->stdout_text;
  EXPECT_EQ(to_compact_json(lines[0]),
            R"({"event":"transformers-install-progress","payload":{"percent":5,"message":"正在下载 Kembry 专用 Python 3.12 完整运行时…"}})");
  EXPECT_EQ(to_compact_json(lines[9]),
            R"({"event":"transformers-install-progress","payload":{"percent":100,"message":"Transformers Stable 安装完成"}})");
  ordered_json reply;
  reply["ok"] = expected_status("stable", "Transformers Stable", "pypi", root_, "4.57.1", "4.57.1", false, "");
  EXPECT_EQ(to_compact_json(lines[10]), to_compact_json(reply));
}
