// start_transformers_model against fake environments whose python runs Debian's python3 with
// stub torch/transformers packages; the launches run the real embedded server script.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/loopback_http.hpp"
#include "platform/process.hpp"
#include "runtime/transformers_start.hpp"
#include "tests/runtime/transformers_support.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace kembry::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls with test::wait_until until no member of the process group is left, and gives false if the
// wait runs out. The tests pass the server pid here as the group id.
bool group_gone(pid_t pgid) {
  return test::wait_until([&] { return !test::process_group_running(pgid); });
}

// Each test gets a fresh temporary data root from TransformersFixture. The dependency steps are
// stubs that record their arguments in calls and return web_result or check_result, so a test
// controls both steps and can see which of them ran.
class TransformersStart : public ::testing::Test, protected test::TransformersFixture {
 protected:
  // Holds the single running-model slot. The cancel test locks its mutex to read it while a start
  // runs on another thread.
  RunState state;
  std::vector<std::string> calls;  // the dependency steps, in order, with their arguments
  // A default expected holds success, so both stubbed steps pass until a test stores an error.
  std::expected<void, std::string> web_result{};
  std::expected<void, std::string> check_result{};
  TransformersStartOptions options;

  TransformersStart() {
    // Generous: the stub server's Python start is slow on a busy machine; only a start that never
    // gets ready waits it out.
    options.launch.policy = {.rounds = 1200, .interval = 50ms, .request_timeout = 1000ms};
    // A fixed profile of 4 cores, 8 threads and 16 GiB (16 << 30 = 17179869184 bytes) replaces the
    // machine's own.
    options.launch.hardware_profile = [] {
      return system::HardwareProfile{.cpu_cores = 4, .cpu_threads = 8, .ram_total_bytes = 16ull << 30};
    };
  }
  // Runs after every test, including those whose slot is already empty, so stopping with nothing
  // running must also succeed.
  void TearDown() override { EXPECT_TRUE(stop_running_model(state)); }

  // Builds fresh callbacks bound to this fixture. fmt writes the two flags as true/false in the
  // order trust, install, for example "check <python> <model> true false".
  TransformersDependencySteps steps() {
    return {.ensure_web_service =
                [this](const fs::path& python) {
                  calls.push_back("web " + python.string());
                  return web_result;
                },
            .check_model = [this](const fs::path& python, const fs::path& folder, bool trust, bool install) {
              calls.push_back(fmt::format("check {} {} {} {}", python.string(), folder.string(), trust, install));
              return check_result;
            }};
  }

  std::expected<ordered_json, std::string> start(const TransformersStartRequest& r) {
    return start_transformers_model(state, r, steps(), options);
  }
  // The streamed dump runs only when the expectation fails, that is when reply holds a value. A
  // success gives an empty string, so the caller's comparison fails instead of crashing.
  std::string error_of(const TransformersStartRequest& r) {
    auto reply = start(r);
    EXPECT_FALSE(reply) << reply->dump();
    return reply ? std::string() : reply.error();
  }
  // This is the wrapper script that install_environment writes; tests use the path in expected
  // call strings or replace it with a link.
  fs::path python(const std::string& id) const {
    return envs / "transformers" / "instances" / id / "venv" / "bin" / "python";
  }
};

}  // namespace

TEST_F(TransformersStart, ChecksRootsAndTheModelFolderBeforeAnyEnvironment) {
  // With development removed, a request that passes every folder check ends in the one-line
  // "environment not installed" message. That message is the baseline that passed holds.
  remove_environment("development");
  const std::string passed = "没有找到能够识别该模型架构的 Transformers 环境：\ndevelopment：环境尚未安装";
  // Each variant starts from a port-9 request pinned to development, so any difference from passed
  // comes from the one change.
  auto with = [&](auto change) {
    auto r = request(9);
    r.environment_id = "development";
    change(r);
    return error_of(r);
  };
  EXPECT_EQ(with([](auto&) {}), passed);
  // Surrounding whitespace, including the ideographic space U+3000, is trimmed from both roots.
  EXPECT_EQ(with([&](auto& r) { r.environment_root = "  " + envs.string() + "\u3000"; r.model_root += " "; }), passed);
  // A missing root is reported with the OS error text appended.
  EXPECT_TRUE(with([&](auto& r) { r.environment_root = (root / "none").string(); })
                  .starts_with("读取 Kembry 环境目录失败：No such file or directory (os error 2)"));
  EXPECT_TRUE(with([&](auto& r) { r.model_root = (root / "none").string(); }).starts_with("读取模型存储目录失败："));
  EXPECT_EQ(with([](auto& r) { r.model_id = ""; }), "Transformers 模型 ID 无效。");
  EXPECT_TRUE(with([](auto& r) { r.model_id = "owner/other"; })
                  .starts_with("没有找到本地 Transformers 模型目录，请先完成模型下载："));

  // A link that leads out of the store is refused.
  fs::create_directories(root / "outside");
  // A link inside the store that points outside the data root is resolved and refused for the id
  // "escape".
  fs::create_symlink(root / "outside", models / "Transformers" / "escape");
  EXPECT_EQ(with([](auto& r) { r.model_id = "escape"; }), "模型目录不属于 Kembry Transformers 模型存储位置。");

  // An upper-case extension still counts as a weight file, and so does .pth.
  fs::rename(model / "model.safetensors", model / "MODEL.SAFETENSORS");
  EXPECT_EQ(with([](auto&) {}), passed);
  fs::rename(model / "MODEL.SAFETENSORS", model / "model.pth");
  EXPECT_EQ(with([](auto&) {}), passed);
  fs::create_directories(model / "sub");
  // A weight file only in a subfolder does not count.
  fs::rename(model / "model.pth", model / "sub" / "model.bin");
  EXPECT_EQ(with([](auto&) {}), "模型目录中没有找到 safetensors / bin / pt 权重文件。请确认模型已完整下载。");
  // With config.json gone and the weights still missing, the config error wins, so config.json is
  // checked before the weights.
  fs::remove(model / "config.json");
  EXPECT_EQ(with([](auto&) {}), "模型目录缺少 config.json，无法识别 Transformers 架构。");
  // None of these failures reached either dependency step.
  EXPECT_TRUE(calls.empty());
}

TEST_F(TransformersStart, CombinesOneReasonPerCandidateInOrder) {
  remove_environment("stable");
  // The stub fails to recognise the architecture. Each candidate's reason keeps the whole Python
  // traceback, from "Traceback" to the final error line.
  write_model({{"probe_error", "unknown model type 'stubby'"}});
  auto error = error_of(request(9));
  // With environmentId auto, stable is tried before development, and each gets one "id：reason"
  // line.
  const std::string head =
      "没有找到能够识别该模型架构的 Transformers 环境：\nstable：环境尚未安装\n"
      "development：当前 Transformers 无法识别该模型架构：Traceback";
  EXPECT_TRUE(error.starts_with(head)) << error;
  EXPECT_TRUE(error.ends_with("ValueError: unknown model type 'stubby'")) << error;

  // Stable's manifest names another engine, and development's manifest names the id stable; both
  // fail the identity check.
  install_environment("stable", "", "llama.cpp");
  install_environment("development", "", "transformers", "stable");
  EXPECT_EQ(error_of(request(9)),
            "没有找到能够识别该模型架构的 Transformers 环境：\nstable：环境身份验证失败\ndevelopment：环境身份验证失败");

  // "development" never looks at stable, and a python that leads out of the root is refused.
  fs::remove(python("development"));
  // The interpreter becomes a link to a Python outside the data root.
  fs::create_symlink("/usr/bin/python3", python("development"));
  install_environment("stable");
  auto r = request(9);
  r.environment_id = "development";
  // Restores development's own id so that identity passes and the python-path check is what fails.
  test::write_file(envs / "transformers" / "instances" / "development" / "environment.json",
             R"({"engine":"transformers","id":"development"})");
  // Only development is listed, although stable is valid again, because a named environment is the
  // only candidate.
  EXPECT_EQ(error_of(r), "没有找到能够识别该模型架构的 Transformers 环境：\ndevelopment：Python 路径不属于 Kembry 环境目录");
  EXPECT_TRUE(calls.empty());
}

TEST_F(TransformersStart, RunsTheWebInstallOnlyWhenImportsFailAndPassesTheConsentTextThrough) {
  // The check step's error is a consent marker listing packages, and start must return it
  // verbatim.
  check_result = std::unexpected("KEMBRY_CONFIRM_INSTALL:decord,timm");
  auto r = request(9);
  r.trust_remote_code = true;
  r.install_missing_dependencies = false;
  EXPECT_EQ(error_of(r), "KEMBRY_CONFIRM_INSTALL:decord,timm");
  EXPECT_EQ(calls, std::vector<std::string>{fmt::format("check {} {} true false", python("stable").string(), model.string())});
  // The check ran before any file was written, so neither the server script nor the log exists.
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(log));

  // Imports fail: the web packages are installed first and their error is the reply.
  calls.clear();
  // The wrapper exits with status 1 when its second argument begins with import fastapi, so the
  // web-package import probe fails.
  install_environment("stable", "case \"$2\" in 'import fastapi'*) exit 1;; esac\n");
  web_result = std::unexpected("安装失败：pip");
  EXPECT_EQ(error_of(request(9)), "安装失败：pip");
  // Only the web step ran: its failure ends the start before the model check.
  EXPECT_EQ(calls, std::vector<std::string>{"web " + python("stable").string()});

  calls.clear();
  web_result = {};
  auto steps_throwing = steps();
  // An exception from a step is caught and returned as an error with its text appended.
  steps_throwing.check_model = [](auto&&...) -> std::expected<void, std::string> { throw std::runtime_error("gone"); };
  auto reply = start_transformers_model(state, request(9), steps_throwing, options);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "模型依赖预检任务异常退出：gone");
}

TEST_F(TransformersStart, LaunchesTheEmbeddedScriptAndRepliesOnceTheModelIsLoaded) {
  const auto port = test::free_port();
  auto r = request(port);
  // A name beginning with a dash must reach the server as a value, and it comes back in both the
  // reply and /health.
  r.model_name = "-chat";  // must not be read as an option
  r.custom_args = {"--device", "cpu", "--low-cpu-mem-usage"};
  auto reply = start(r);
  ASSERT_TRUE(reply) << reply.error() << "\n" << test::read_file(log);
  const auto pid = (*reply)["pid"].get<std::uint32_t>();
  // Auto picked stable, and the reply keys keep this order.
  EXPECT_EQ(reply->dump(),
            fmt::format(R"({{"engine":"transformers","pid":{},"model_name":"-chat","quantization_name":"Transformers · stable","url":"http://127.0.0.1:{}","log_path":"{}","running":true}})",
                        pid, port, log.string()));
  EXPECT_EQ(test::read_file(script), embedded_server_script());
  // An offload folder named after the model folder is prepared under .runtime when the user gives
  // none.
  EXPECT_TRUE(fs::is_directory(models / ".runtime" / "transformers-offload" / "owner_name-2_5"));

  auto health = platform::loopback_http_get(port, "/health", 2s);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->body, R"({"status":"ok","model":"-chat","kind":"text-generation"})");
  const std::string text = test::read_file(log);
  // The server's log shows the load options: --low-cpu-mem-usage became true, and the prepared
  // folder was passed as offload_folder.
  EXPECT_NE(text.find(fmt::format(R"("low_cpu_mem_usage": true, "offload_folder": "{}")",
                                  (models / ".runtime" / "transformers-offload" / "owner_name-2_5").string())),
            std::string::npos)
      << text;

  ASSERT_TRUE(stop_running_model(state));
  // Stopping must end the server's whole process group, not just report success.
  EXPECT_TRUE(group_gone(static_cast<pid_t>(pid)));
}

TEST_F(TransformersStart, ReportsLoadFailuresParserExitsAndTimeOutsWithTheLog) {
  // The stub fails both the generative and the generic load, and the error names both with the log
  // path.
  write_model({{"load_error", "boom"}});
  auto failed = error_of(request(test::free_port()));
  EXPECT_EQ(failed, fmt::format("Transformers 模型加载失败：RuntimeError: 生成模型加载失败：boom；通用模型加载失败：boom。日志：{}",
                                log.string()));
  // Each failed start leaves the slot empty.
  EXPECT_FALSE(state.slot);

  write_model(json::object());
  auto r = request(test::free_port());
  // The value "maybe" after the flag makes the server script's own argument parser exit. This is
  // reported as an unexpected exit, followed by the log text.
  r.custom_args = {"--low-cpu-mem-usage", "maybe"};
  auto exited = error_of(r);
  EXPECT_TRUE(exited.starts_with(fmt::format("Transformers 服务启动后意外退出。日志：{}\n", log.string()))) << exited;
  EXPECT_NE(exited.find("Transformers 自定义参数解析失败：Transformers 自定义参数无效或不受支持。"), std::string::npos)
      << exited;
  EXPECT_FALSE(state.slot);

  // The user's own offload folder: nothing is prepared under .runtime.
  fs::remove_all(models / ".runtime");
  write_model({{"load_delay", 60}});
  // A 60-second load outlasts four 100 ms rounds, and the message reports the wait as 1 second.
  options.launch.policy = {.rounds = 4, .interval = 100ms, .request_timeout = 500ms};
  r = request(test::free_port());
  r.custom_args = {"--offload-folder", (root / "mine").string()};
  auto timed_out = error_of(r);
  EXPECT_TRUE(timed_out.starts_with(fmt::format("Transformers 模型加载超时（等待 1 秒）。日志：{}\n", log.string())))
      << timed_out;
  EXPECT_FALSE(fs::exists(models / ".runtime" / "transformers-offload"));
  EXPECT_FALSE(state.slot);
}

TEST_F(TransformersStart, RefusesBesideARunningServerOrABusyPortBeforeWritingFiles) {
  // A sleeping child fills the slot as another engine's model, so the start must refuse and name
  // that model.
  auto other = platform::ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}, .output = platform::OutputMode::discard});
  ASSERT_TRUE(other);
  state.slot = RunningModel{.process = std::move(*other), .engine = "llama.cpp", .model_name = "Other"};
  EXPECT_EQ(error_of(request(test::free_port())), "已有模型正在运行：Other。请先停止当前模型。");
  ASSERT_TRUE(stop_running_model(state));

  // Binding port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
  // listen keeps it busy.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  EXPECT_EQ(error_of(request(port)), fmt::format("端口 {} 已被占用，请更换端口或关闭占用该端口的程序", port));
  ::close(fd);
  // Neither refusal wrote the script or the log.
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(TransformersStart, AStopDuringTheWaitCancelsTheStart) {
  write_model({{"load_delay", 60}});
  // The start runs on another thread so this thread can stop it while it waits for the load.
  auto started = std::async(std::launch::async, [&] { return start(request(test::free_port())); });
  pid_t pid = 0;
  (void)test::wait_until([&] {
    std::lock_guard lock(state.mutex);
    if (state.slot) pid = state.slot->process.pid();
    return pid != 0;
  });
  ASSERT_NE(pid, 0) << "the server never started";
  ASSERT_TRUE(stop_running_model(state));
  auto reply = started.get();
  ASSERT_FALSE(reply);
  // The waiting start sees the stop and returns the cancellation message instead of a timeout.
  EXPECT_EQ(reply.error(), "Transformers 模型启动已被取消。");
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(TransformersStart, InvokeThroughTheApplicationRunsTheRealDependencyStepsAndEndsTheServerAtExit) {
  const auto port = test::free_port();
  json args = {{"environmentRoot", envs.string()}, {"modelRoot", models.string()}, {"modelId", "owner/name-2.5"},
               {"modelName", "Owner Name"}, {"environmentId", "auto"}, {"port", port}, {"device", "auto"},
               {"dtype", "auto"}, {"maxContext", 4096}, {"customArgs", json::array()}, {"trustRemoteCode", false},
               {"installMissingDependencies", false}};
  // Runs the real binary with the real dependency steps. http_proxy is set to an unusable loopback
  // port and no_proxy is removed, and the start must still succeed.
  auto result = platform::run_process({.program = KEMBRY_BINARY,
                                       .args = {"invoke", "start_transformers_model", args.dump()},
                                       .env_set = {{"http_proxy", "http://127.0.0.1:9"}},
                                       .env_unset = {"KEMBRY_ENDPOINTS_FILE", "no_proxy", "NO_PROXY"},
                                       .timeout = 60s});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->status.code, 0) << result->stdout_text << result->stderr_text;
  auto reply = json::parse(result->stdout_text);
  ASSERT_TRUE(reply.contains("ok")) << result->stdout_text;
  EXPECT_EQ(reply["ok"]["quantization_name"], "Transformers · stable");
  EXPECT_EQ(reply["ok"]["url"], fmt::format("http://127.0.0.1:{}", port));
  // By the time the invoke process has exited, the server's group is gone.
  EXPECT_TRUE(group_gone(reply["ok"]["pid"].get<pid_t>())) << "the exit hook ends the server";

  // The consent text reaches the caller unchanged.
  write_model({{"missing_import", "decord"}});
  result = platform::run_process({.program = KEMBRY_BINARY,
                                  .args = {"invoke", "start_transformers_model", args.dump()},
                                  .env_unset = {"KEMBRY_ENDPOINTS_FILE"},
                                  .timeout = 60s});
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->stdout_text.find("KEMBRY_CONFIRM_INSTALL:decord"), std::string::npos)
      << result->stdout_text << result->stderr_text;
}
