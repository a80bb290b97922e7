// The file-free parts of a Transformers start: request checks, the server's command line, the
// hardware profile text, the health verdict, the log tail and the script installation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "runtime/transformers_launch.hpp"
#include "runtime/transformers_request.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::runtime;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// A request that passes every check; each case changes only part of it.
TransformersStartRequest base() {
  return {.environment_root = "/e", .model_root = "/m", .model_id = "a/b", .model_name = "N",
          .environment_id = "auto", .port = 8000, .device = "auto", .dtype = "auto", .max_context = 4096};
}

}  // namespace

// Each case changes the base request and expects an error in check order, or on acceptance the
// resulting device and the custom arguments left over after any --device option is taken out.
TEST(TransformersRequest, RefusesValuesInStepOrderAndAppliesTheDeviceOverride) {
  struct Case {
    std::function<void(TransformersStartRequest&)> change;
    std::string error;  // empty: accepted
    std::string device = "auto";
    // Left empty by most accepted cases; the check at the end of the loop then skips the
    // comparison while the device stays auto.
    Args remaining = {};
  };
  // Environment ids and devices match exactly, so "Auto" and "stable " fail. In custom arguments
  // the last --device wins ("--device=cpu --device cuda" gives cuda), a missing or empty value is
  // refused, and "--DEVICE" or "--devices" stay as ordinary arguments.
  const std::vector<Case> cases = {
      {[](auto& r) { r.environment_id = "Auto"; }, "Transformers 运行环境参数无效。"},
      {[](auto& r) { r.environment_id = "stable "; }, "Transformers 运行环境参数无效。"},
      {[](auto& r) { r.device = "CUDA"; }, "计算设备参数无效。"},
      {[](auto& r) { r.custom_args = {"--device", "cuda", "--max-memory", "cuda:0=12GiB,cpu=48GiB"}; }, "", "cuda",
       {"--max-memory", "cuda:0=12GiB,cpu=48GiB"}},
      {[](auto& r) { r.custom_args = {"--device=cpu", "--device", "cuda"}; }, "", "cuda"},
      {[](auto& r) { r.custom_args = {"--device", "--dtype", "float16"}; },
       "自定义参数 --device 只支持 auto、cuda 或 cpu。"},
      {[](auto& r) { r.custom_args = {"--device="}; }, "自定义参数 --device 只支持 auto、cuda 或 cpu。"},
      {[](auto& r) { r.custom_args = {"--revision", "x", "--device"}; },
       "--device 后面缺少设备值，请使用 auto、cuda 或 cpu。"},
      {[](auto& r) { r.custom_args = {"--DEVICE", "cpu", "--devices", "x"}; }, "", "auto",
       {"--DEVICE", "cpu", "--devices", "x"}},
      {[](auto& r) { r.dtype = "fp16"; }, "数据类型参数无效。"},
      {[](auto& r) { r.port = 0; }, "端口号无效。"},
      {[](auto& r) { r.max_context = 511; }, "上下文长度必须在 512 到 1048576 之间。"},
      {[](auto& r) { r.max_context = 1048577; }, "上下文长度必须在 512 到 1048576 之间。"},
      {[](auto& r) { r.max_context = 512; }, ""},
      {[](auto& r) { r.max_context = 1048576; }, ""},
      // The device check comes before the dtype check.
      {[](auto& r) { r.device = "gpu"; r.dtype = "x"; }, "计算设备参数无效。"},
      // Managed options cannot be moved by the custom arguments.
      {[](auto& r) { r.custom_args = {"--host", "0.0.0.0"}; },
       "自定义参数 --host 由 Kembry 启动设置管理，不能在自定义参数中修改。"},
      {[](auto& r) { r.custom_args = {"--port=9000"}; },
       "自定义参数 --port 由 Kembry 启动设置管理，不能在自定义参数中修改。"},
      {[](auto& r) { r.custom_args = {"--model-path", "/etc"}; },
       "自定义参数 --model-path 由 Kembry 启动设置管理，不能在自定义参数中修改。"},
      {[](auto& r) { r.custom_args = {"--trust-remote-code"}; },
       "自定义参数 --trust-remote-code 由 Kembry 启动设置管理，不能在自定义参数中修改。"},
      {[](auto& r) { r.custom_args = {"--dtype", "float16", "--portable"}; }, "", "auto",
       {"--dtype", "float16", "--portable"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto request = base();
    cases[i].change(request);
    auto checked = check_transformers_request(request);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(checked) << i << ": " << checked.error();
      EXPECT_EQ(checked->device, cases[i].device) << i;
      // For cases such as the context bounds, which set neither field, the leftover arguments are
      // not compared.
      if (!cases[i].remaining.empty() || cases[i].device != "auto") EXPECT_EQ(checked->custom_args, cases[i].remaining) << i;
    } else {
      ASSERT_FALSE(checked) << i;
      EXPECT_EQ(checked.error(), cases[i].error) << i;
    }
  }
}

// Managed options are written as single name=value tokens, so "-chat" cannot be read as a flag;
// the custom arguments follow, and the trust switch comes last and only when enabled.
TEST(TransformersLaunchArgs, ManagedOptionsComeFirstAsSingleTokensThenCustomThenTrustSwitch) {
  TransformersStartPlan plan{.model_folder = "/m/Transformers/x", .model_name = "-chat", .port = 9100,
                             .device = "cpu", .dtype = "float16", .max_context = 8192, .trust_remote_code = true,
                             .custom_args = {"--revision", "main"}};
  const std::string profile = hardware_profile_json({.cpu_cores = 8, .cpu_threads = 16, .ram_total_bytes = 64,
                                                     .gpu_total_bytes = {12, 24}});
  // Keys come out in alphabetical order, with gpu_total_bytes before ram_total_bytes.
  EXPECT_EQ(profile, R"({"cpu_cores":8,"cpu_threads":16,"gpu_total_bytes":[12,24],"ram_total_bytes":64})");
  EXPECT_EQ(hardware_profile_json({}), R"({"cpu_cores":0,"cpu_threads":0,"gpu_total_bytes":[],"ram_total_bytes":0})");

  EXPECT_EQ(transformers_server_args(plan, "/e/transformers/runtime/server.py", profile, fs::path("/m/.runtime/o/x")),
            (Args{"-u", "/e/transformers/runtime/server.py", "--model-path=/m/Transformers/x", "--model-name=-chat",
                  "--host=127.0.0.1", "--port=9100", "--device=cpu", "--dtype=float16", "--max-context=8192",
                  "--hardware-profile=" + profile, "--offload-folder=/m/.runtime/o/x", "--revision", "main",
                  "--trust-remote-code"}));
  plan.trust_remote_code = false;
  // Without an offload folder no such option is written, and without trust the last token is the
  // custom "main".
  auto without = transformers_server_args(plan, "/s.py", "{}", std::nullopt);
  EXPECT_EQ(without.back(), "main");
  EXPECT_EQ(std::count_if(without.begin(), without.end(), [](auto& a) { return a.starts_with("--offload-folder"); }), 0);

  // Only the exact flag or its "=" form counts; longer names that start the same way do not.
  EXPECT_TRUE(names_offload_folder({"--offload-folder", "/x"}));
  EXPECT_TRUE(names_offload_folder({"--offload-folder=/x"}));
  EXPECT_FALSE(names_offload_folder({"--offload-folders", "--revision", "--offload-folder-x"}));
}

// Only a 200 answer with a JSON object whose status is "ok" is ready; an "error" status fails with
// its message, or a fallback when the message is missing or not a string; anything else means keep
// waiting.
TEST(TransformersHealthVerdict, OkIsReadyErrorFailsEverythingElseWaits) {
  EXPECT_EQ(transformers_health_verdict(200, R"({"status":"ok","model":"m"})", "/l"), true);
  EXPECT_EQ(transformers_health_verdict(200, R"({"status":"loading"})", "/l"), false);
  EXPECT_EQ(transformers_health_verdict(503, R"({"status":"ok"})", "/l"), false);
  EXPECT_EQ(transformers_health_verdict(200, "plain text", "/l"), false);
  EXPECT_EQ(transformers_health_verdict(200, R"(["ok"])", "/l"), false);
  auto failure = [](const char* body) {
    auto verdict = transformers_health_verdict(200, body, "/l");
    return verdict ? std::string("no failure") : verdict.error();
  };
  EXPECT_EQ(failure(R"({"status":"error","error":"RuntimeError: boom"})"),
            "Transformers 模型加载失败：RuntimeError: boom。日志：/l");
  EXPECT_EQ(failure(R"({"status":"error"})"), "Transformers 模型加载失败：未知错误。日志：/l");
  EXPECT_EQ(failure(R"({"status":"error","error":5})"), "Transformers 模型加载失败：未知错误。日志：/l");
}

TEST(TransformersRunLogTail, KeepsTheLastCharactersNotBytesAndDecodesLossily) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "日a";  // 12,000 characters, 24,000 bytes
  test::write_file(dir / "log", text);
  // The tail is 10,000 bytes, that is 2,500 "日a" pairs or 5,000 characters, and starting with "日"
  // shows the cut falls between characters.
  auto tail = run_log_tail(dir / "log");
  EXPECT_EQ(tail.size(), 2500u * 4u);
  EXPECT_TRUE(tail.starts_with("日a"));
  test::write_file(dir / "short", "short\xff end");
  // The invalid 0xff byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(run_log_tail(dir / "short"), "short\xEF\xBF\xBD end");
  // A missing log gives an empty tail rather than an error.
  EXPECT_EQ(run_log_tail(dir / "missing"), "");
}

// The embedded script is written on the first install, left untouched when the file is identical,
// replaced when it differs without leaving a temporary file, and the install fails when a folder
// sits in its place.
TEST(TransformersServerScript, IsEmbeddedWrittenOnceAndReplacedWhenItDiffers) {
  const auto script = embedded_server_script();
  EXPECT_TRUE(script.starts_with("# Kembry Transformers model server"));
  EXPECT_NE(script.find("kembry_transformers_history_v1"), std::string_view::npos);

  test::TempDir dir;
  const fs::path target = dir / "server.py";
  ASSERT_TRUE(install_server_script(dir.path(), script));
  EXPECT_EQ(test::read_file(target), script);
  // Dated an hour back, so any rewrite shows however coarse the file system's clock is.
  const auto written = fs::last_write_time(target) - std::chrono::hours(1);
  fs::last_write_time(target, written);
  ASSERT_TRUE(install_server_script(dir.path(), script));
  EXPECT_EQ(fs::last_write_time(target), written) << "an identical script is left alone";

  std::string changed(script);
  // A single changed byte is enough to make the file count as different.
  changed[10] = 'X';
  test::write_file(target, changed);
  ASSERT_TRUE(install_server_script(dir.path(), script));
  EXPECT_EQ(test::read_file(target), script);
  // The replacement leaves no server.py.tmp behind.
  EXPECT_FALSE(fs::exists(dir / "server.py.tmp"));

  // A folder where the script belongs cannot be replaced by a rename.
  fs::remove(target);
  // A non-empty folder at the script's path cannot be replaced by a rename.
  fs::create_directories(target / "inner");
  auto failed = install_server_script(dir.path(), script);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("更新 Transformers 推理服务文件失败：")) << failed.error();
}
