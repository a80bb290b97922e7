// start_llama_model, get_running_model and stop_llama_model through the real dispatcher, with the
// fake llama-server as the model server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/dispatcher.hpp"
#include "platform/loopback_http.hpp"
#include "runtime/commands.hpp"
#include "runtime/llama_start.hpp"
#include "runtime/run_state.hpp"
#include "tests/runtime/llama_support.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// SIGKILL is delivered asynchronously: members other than the reaped leader may take a moment
// to finish exiting, so wait for the group to empty, with a bound.
bool group_gone(pid_t pgid) {
  // Returns false if members of the group are still running when wait_until gives up, so callers
  // can assert on the result and get a failure instead of a hang.
  return test::wait_until([&] { return !test::process_group_running(pgid); });
}

// Appends a newline after every part, so {"a", "b"} gives "a\nb\n", which is the
// one-argument-per-line shape the tests expect to read back from the run log.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

// Each test gets a fresh temporary data root from LlamaFixture, its own RunState and a dispatcher
// whose commands all share that state, so tests can inspect state->slot directly next to the
// command replies.
class LlamaStart : public ::testing::Test, protected test::LlamaFixture {
 protected:
  // Generous: only a start that never gets ready waits it out.
  runtime::HealthWaitPolicy policy{.rounds = 1500, .interval = 20ms, .request_timeout = 500ms};
  // The same object is handed to the dispatcher's context in SetUp, so a slot filled by a start
  // command is visible here.
  std::shared_ptr<runtime::RunState> state = std::make_shared<runtime::RunState>();
  std::unique_ptr<core::Dispatcher> dispatcher;

  // The commands are registered with the fixture's health policy before the dispatcher is built;
  // the registry is moved into the dispatcher, so it must be complete at that point.
  void SetUp() override {
    core::BodyRegistry bodies;
    runtime::register_commands(bodies, policy);
    core::CommandContext ctx;
    ctx.run_state = state;
    dispatcher = std::make_unique<core::Dispatcher>(ctx, std::move(bodies));
  }
  // The dispatcher goes first so no command is still in flight; the stop then ends any server a
  // test left running, and it succeeds on an empty slot too, so a test that never started a server
  // still passes here.
  void TearDown() override {
    dispatcher.reset();
    EXPECT_TRUE(runtime::stop_running_model(*state));
  }

  // Fires a command without waiting for it; the expectation only covers invoke accepting the call.
  // Tests that need a start still in flight keep the reply and wait on it later.
  std::shared_ptr<test::RecordingReply> send(std::string_view name, json args = json::object()) {
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_TRUE(dispatcher->invoke(name, std::move(args), reply));
    return reply;
  }
  // Like send, but waits up to 20 seconds for the reply and tags a timeout with the command name.
  std::shared_ptr<test::RecordingReply> call(std::string_view name, json args = json::object()) {
    auto reply = send(name, std::move(args));
    EXPECT_TRUE(reply->wait(20s)) << name;
    return reply;
  }
  // Runs a start that must fail and returns its error text, or an empty string when the reply
  // carries neither a value nor an error, so the caller's comparison then fails.
  std::string error_of(json args) {
    auto reply = call("start_llama_model", std::move(args));
    // The streamed message is only evaluated when the expectation fails, which is exactly when a
    // value exists, so the dump never reaches an empty reply.
    EXPECT_FALSE(reply->value) << reply->value->dump();
    return reply->error.value_or("");
  }
  // Expected dump of the running-model report. Comparing whole strings also checks the key order,
  // and the string has no alias key, so any alias leaking into the report would fail the
  // comparison.
  std::string info_text(std::uint32_t pid, std::uint16_t port) {
    return fmt::format(
        "{{\"engine\":\"llama.cpp\",\"pid\":{},\"model_name\":\"Org M\",\"quantization_name\":\"Q4_K_M\",\"url\":"
        "\"http://127.0.0.1:{}\",\"log_path\":\"{}\",\"running\":true}}",
        pid, port, log.string());
  }
};

}  // namespace

// One server through its whole life: start with options and extra arguments, check the report and
// the exact command line, probe health, stop it together with its child, stop again on nothing,
// then restart on the same port.
TEST_F(LlamaStart, ReadyServerIsReportedStoppedWithItsGroupAndRestartedWithAFreshLog) {
  const auto port = test::free_port();
  test::write_file(models / "org_m" / "Shared" / "mmproj-f16.gguf", "GGUF");
  auto child_pid_file = dir / "child.pid";
  json args = start_args(port);
  // The surrounding spaces are trimmed: the command line below carries "--alias chat".
  args["modelAlias"] = " chat ";
  args["multimodalResourceId"] = "mmproj";
  args["multimodalFilename"] = "mmproj-f16.gguf";
  args["mtpResourceId"] = "draft";  // without a file name: no draft model, and no complaint
  args["mtpFilename"] = nullptr;
  // The expected log shows how these are rearranged: "-c 8192" replaces the default context right
  // after "-m", "-ngl=33" is split into two tokens in the managed position, and the remaining fake
  // flags follow after "--alias".
  args["extraArgs"] = {"--fake-mode", "ready", "--fake-child-pid", child_pid_file.string(), "-c", "8192", "-ngl=33"};

  auto started = call("start_llama_model", args);
  // Stops the test here if the start failed, so the value is never read when absent; the error
  // text is shown in the failure.
  ASSERT_TRUE(started->value) << started->error.value_or("");
  const auto pid = (*started->value)["pid"].get<std::uint32_t>();
  // The start reply already is the full report, in the same key order as get_running_model.
  EXPECT_EQ(started->value->dump(), info_text(pid, port));
  // The first logged argument is the canonical executable path, and the multimodal file resolves
  // to org_m/Shared/mmproj-f16.gguf under the model root.
  EXPECT_EQ(test::read_file(log),
            lines({fs::canonical(exe).string(), "-m", model_file.string(), "-c", "8192", "-ngl", "33", "--host",
                   "127.0.0.1", "--port", std::to_string(port), "--mmproj",
                   (models / "org_m" / "Shared" / "mmproj-f16.gguf").string(), "--alias", "chat", "--fake-mode",
                   "ready", "--fake-child-pid", child_pid_file.string()}));
  // The fake in ready mode answers 200 on /health over loopback, so the server is really serving
  // when the start returns.
  EXPECT_EQ(platform::loopback_http_get_status(port, "/health", 2s), 200);

  auto status = call("get_running_model");
  ASSERT_TRUE(status->value);
  EXPECT_EQ(status->value->dump(), info_text(pid, port));

  // The fake wrote the pid of a child it started, so the stop can be checked to reach processes
  // beyond the leader.
  pid_t server_child = std::stoi(test::read_file(child_pid_file));
  ASSERT_TRUE(test::process_running(server_child));
  auto stopped = call("stop_llama_model");
  // A successful stop answers with JSON null rather than an object.
  EXPECT_EQ(stopped->value, ordered_json(nullptr));
  // The reported pid is used as the process group id here, so the server leads its own group and
  // the stop must empty all of it.
  EXPECT_TRUE(group_gone(static_cast<pid_t>(pid))) << "the server's process group outlived the stop";
  EXPECT_FALSE(test::process_running(server_child));
  EXPECT_EQ(call("get_running_model")->value, ordered_json(nullptr));
  // A second stop with the slot already empty still succeeds with null.
  EXPECT_EQ(call("stop_llama_model")->value, ordered_json(nullptr));

  // Same port again, right after the stop; the run log holds only the new server's output.
  auto again = call("start_llama_model", start_args(port));
  // Reusing the same port straight away shows that the stop left nothing listening on it.
  ASSERT_TRUE(again->value) << again->error.value_or("");
  // Default arguments give "-c 4096" and "-ngl auto" with no mmproj or alias, and the log holds
  // only these lines, so it was rewritten rather than appended to.
  EXPECT_EQ(test::read_file(log), lines({fs::canonical(exe).string(), "-m", model_file.string(), "-c", "4096", "-ngl",
                                         "auto", "--host", "127.0.0.1", "--port", std::to_string(port), "--fake-mode",
                                         "ready"}));
}

// The fake quits during loading; the start reports an unexpected exit, names the run log, and
// leaves no record behind.
TEST_F(LlamaStart, ServerThatExitsWhileLoadingEmptiesTheSlot) {
  auto reply = call("start_llama_model", start_args(test::free_port(), "exit:60"));
  EXPECT_EQ(reply->error, "模型进程启动后意外退出。请检查运行日志：" + log.string());
  EXPECT_FALSE(state->slot);
  EXPECT_EQ(call("get_running_model")->value, ordered_json(nullptr));
}

// Both a server that keeps answering 503 and one that never answers run out the wait; the server
// found in the record file must then have its whole group killed and the slot emptied.
TEST_F(LlamaStart, HealthThatNeverAnswersTwoHundredTimesOutAndKillsTheServer) {
  for (std::string mode : {"503", "hang"}) {
    SCOPED_TRACE(mode);
    // A record file per mode, so the second round reads the pid of its own launch only.
    auto record_file = dir / ("launches-" + mode);
    auto request = runtime::LlamaStartRequest{.environment_root = envs.string(),
                                              .server_executable = exe.string(),
                                              .model_root = models.string(),
                                              .model_id = "org/m",
                                              .resource_id = "Q4_K_M",
                                              .filename = "model.gguf",
                                              .model_name = "Org M",
                                              .quantization_name = "Q4_K_M",
                                              .extra_args = {"--fake-mode", mode, "--fake-record", record_file.string()},
                                              .context_length = 4096,
                                              .gpu_layers = "auto",
                                              .port = test::free_port()};
    // Called directly instead of through the dispatcher, so a short policy of six rounds replaces
    // the fixture's generous one and the timeout comes quickly.
    auto started = runtime::start_llama_model(
        *state, request, {.rounds = 6, .interval = 50ms, .request_timeout = 100ms});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "模型启动超时（等待 1 秒）。请检查运行日志：" + log.string());
    // The fake wrote its own pid to the record file, which is the only way to learn it after a
    // failed start.
    pid_t server = std::stoi(test::read_file(record_file));
    EXPECT_TRUE(group_gone(server));
    EXPECT_FALSE(state->slot);
  }
}

// A never-ready server is reported while its start is still waiting; a stop at that point cancels
// the start, which then fails with the cancel message and leaves the server's group gone.
TEST_F(LlamaStart, StopDuringTheWaitCancelsTheStart) {
  auto start = send("start_llama_model", start_args(test::free_port(), "503"));
  std::optional<ordered_json> running;
  (void)test::wait_until([&] {
    // A null value means nothing is recorded yet; the first non-null report is kept for its pid.
    auto status = call("get_running_model");
    if (status->value && !status->value->is_null()) running = status->value;
    return running.has_value();
  });
  ASSERT_TRUE(running) << "a loading server is reported while the start waits";
  // The start has not replied yet, so the report above really came during the health wait.
  EXPECT_FALSE(start->done());
  EXPECT_EQ(call("stop_llama_model")->value, ordered_json(nullptr));
  ASSERT_TRUE(start->wait(5s));
  EXPECT_EQ(start->error, "模型启动已被取消");
  // The pid from the mid-wait report leads the group that the cancelled start must have ended.
  EXPECT_TRUE(group_gone((*running)["pid"].get<pid_t>()));
}

// A listener holding a loopback port makes the start fail with the busy-port message, and the run
// log must not exist afterwards, so the port check runs before the log is opened.
TEST_F(LlamaStart, BusyPortIsRefusedBeforeTheRunLogIsTouched) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at zero, so the kernel picks a free port; getsockname then reads which one it
  // chose.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  EXPECT_EQ(error_of(start_args(port)), fmt::format("端口 {} 已被占用，请更换端口或关闭占用该端口的程序", port));
  EXPECT_FALSE(fs::exists(log));
  ::close(listener);
}

// A second start is refused with the first model's name while it runs; after the first server is
// killed from outside, a retry goes through once the running check sees that it ended.
TEST_F(LlamaStart, SecondStartIsRefusedWhileAServerRunsAndGoesThroughAfterItCrashed) {
  auto first = call("start_llama_model", start_args(test::free_port()));
  ASSERT_TRUE(first->value) << first->error.value_or("");
  EXPECT_EQ(error_of(start_args(test::free_port())), "已有模型正在运行：Org M。请先停止当前模型。");

  ::kill((*first->value)["pid"].get<pid_t>(), SIGKILL);
  std::shared_ptr<test::RecordingReply> second;
  (void)test::wait_until([&] {  // the kill lands asynchronously
    // Until the killed server's end is noticed, each retry gets the busy-model error; every
    // attempt uses a fresh port so only the model check can refuse it.
    second = call("start_llama_model", start_args(test::free_port()));
    return second->value.has_value();
  }, test::kWaitLimit, 5ms);
  ASSERT_TRUE(second->value) << second->error.value_or("");
  // A different pid shows that a new server was launched, not the old record reported again.
  EXPECT_NE((*second->value)["pid"], (*first->value)["pid"]);
}

// Three starts race in each of four rounds. The servers stay loading for a while, so the losers
// arrive while the winner's start is still in flight; exactly one may succeed and only one server
// may be launched.
TEST_F(LlamaStart, ConcurrentStartsLeaveExactlyOneServer) {
  auto record_file = dir / "launches";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<test::RecordingReply>> replies;
    for (int i = 0; i < 3; ++i) {
      json args = start_args(test::free_port(), "loading:40");
      args["extraArgs"].push_back("--fake-record");
      args["extraArgs"].push_back(record_file.string());
      // Each start also passes the record flag, so every launched fake appends its pid to the
      // shared file.
      replies.push_back(send("start_llama_model", args));
    }
    int ok = 0;
    for (auto& r : replies) {
      ASSERT_TRUE(r->wait(20s));
      if (r->value) ++ok;
      else EXPECT_EQ(r->error, "已有模型正在运行：Org M。请先停止当前模型。");
    }
    EXPECT_EQ(ok, 1);
    auto launched = test::read_file(record_file);
    // The fake writes one line per launch, so a single newline means the refused starts never
    // launched a server.
    EXPECT_EQ(std::count(launched.begin(), launched.end(), '\n'), 1) << "launched: " << launched;
    EXPECT_EQ(call("stop_llama_model")->value, ordered_json(nullptr));
    // With one line in the file, stoi reads that single pid, whose group the stop must have
    // emptied.
    EXPECT_TRUE(group_gone(std::stoi(launched)));
    // Removed so the next round counts only its own launches.
    fs::remove(record_file);
  }
}

// Executables that sit outside the environments root, lack a llama.cpp manifest or have an
// unreadable manifest are refused, as are bad root paths, each with its own message and without
// launching anything.
TEST_F(LlamaStart, ExecutableMustBeARegisteredEnvironmentsServerInsideTheRoot) {
  auto outside = dir / "elsewhere" / "llama-server";
  test::install_fake_llama_server(outside);
  // This path starts with the root's text but lies in a different folder, and it is still reported
  // as outside the root.
  auto sibling = dir / "Environments2" / "llama.cpp" / "runtime" / "llama-server";
  test::install_fake_llama_server(sibling);
  fs::create_directories(envs / "custom-1");
  // A link inside the root whose target lies outside is refused as outside, so the check goes by
  // the resolved path.
  fs::create_symlink(outside, envs / "custom-1" / "llama-server");
  test::write_file(envs / "custom-1" / "environment.json", R"({"engine":"llama.cpp"})");
  auto python_env = envs / "py" / "bin" / "llama-server";
  test::install_fake_llama_server(python_env);
  test::write_file(envs / "py" / "environment.json", R"({"engine":"transformers"})");
  auto nested = envs / "mixed" / "sub" / "bin" / "llama-server";
  test::install_fake_llama_server(nested);
  test::write_file(envs / "mixed" / "environment.json", R"({"engine":"llama.cpp"})");
  // The folder holding this server has its own manifest spelling the engine in capitals; the case
  // below expects it to count as unregistered although the parent manifest names llama.cpp.
  test::write_file(envs / "mixed" / "sub" / "environment.json", R"({"engine":"LLAMA.CPP"})");
  auto loose = envs / "loose" / "llama-server";
  test::install_fake_llama_server(loose);
  auto bom = envs / "bom" / "llama-server";
  test::install_fake_llama_server(bom);
  // A manifest starting with a byte-order mark is rejected with the JSON parser's message rather
  // than skipped.
  test::write_file(envs / "bom" / "environment.json", "\xEF\xBB\xBF{\"engine\":\"llama.cpp\"}");
  auto broken = envs / "broken" / "llama-server";
  test::install_fake_llama_server(broken);
  test::write_file(envs / "broken" / "environment.json", "{\"engine\":");

  const std::string outside_root = "运行程序不属于当前 Kembry 管理的环境目录";
  const std::string unregistered = "所选程序不属于已注册的 Kembry llama.cpp 环境";
  const std::pair<json, std::string> cases[] = {
      {{{"serverExecutable", (envs / "llama.cpp" / "runtime" / "none").string()}},
       fmt::format("没有找到 llama-server.exe：{}。请先在环境页面安装 llama.cpp。",
                   (envs / "llama.cpp" / "runtime" / "none").string())},
      {{{"serverExecutable", (envs / "llama.cpp").string() + " "}},
       fmt::format("没有找到 llama-server.exe：{}。请先在环境页面安装 llama.cpp。", (envs / "llama.cpp").string())},
      {{{"serverExecutable", outside.string()}}, outside_root},
      {{{"serverExecutable", sibling.string()}}, outside_root},
      {{{"serverExecutable", (envs / "custom-1" / "llama-server").string()}}, outside_root},
      {{{"serverExecutable", python_env.string()}}, unregistered},
      {{{"serverExecutable", nested.string()}}, unregistered},
      {{{"serverExecutable", loose.string()}}, unregistered},
      {{{"serverExecutable", bom.string()}}, "运行环境清单格式无效：unexpected byte-order mark at line 1 column 1"},
      {{{"serverExecutable", broken.string()}},
       "运行环境清单格式无效：syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 11"},
      {{{"environmentRoot", "Environments"}}, "环境目录必须是绝对路径。"},
      {{{"environmentRoot", (dir / "missing").string()}},
       "读取 Kembry 环境目录失败：No such file or directory (os error 2)"},
  };
  // Each case changes one field of valid arguments; the trace shows which change produced a wrong
  // message.
  for (const auto& [change, expected] : cases) {
    SCOPED_TRACE(change.dump());
    json args = start_args(test::free_port());
    args.update(change);
    EXPECT_EQ(error_of(args), expected);
  }
  // No case got as far as a launch, so no run log was created.
  EXPECT_FALSE(fs::exists(log)) << "nothing was launched";
}

// An executable reached through a linked folder of a registered custom environment runs from its
// canonical path, with that real folder as its working directory; the padding on both paths is
// trimmed.
TEST_F(LlamaStart, DedicatedEnvironmentRunsTheCanonicalExecutableInItsFolder) {
  auto real = envs / "custom-7" / "bin" / "llama-server";
  test::install_fake_llama_server(real);
  test::write_file(envs / "custom-7" / "environment.json", R"({"engine":"llama.cpp","name":"mine"})");
  fs::create_directory_symlink(envs / "custom-7" / "bin", envs / "custom-7" / "current");
  json args = start_args(test::free_port());
  args["serverExecutable"] = "\u3000 " + (envs / "custom-7" / "current" / "llama-server").string() + "\t";
  args["environmentRoot"] = " " + envs.string() + " ";
  auto reply = call("start_llama_model", args);
  ASSERT_TRUE(reply->value) << reply->error.value_or("");
  auto log_text = test::read_file(log);
  EXPECT_EQ(log_text.substr(0, log_text.find('\n')), fs::canonical(real).string());
  auto pid = (*reply->value)["pid"].get<pid_t>();
  // /proc/<pid>/cwd is a link to the server's working directory.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), fs::canonical(real).parent_path());
}

// Each case breaks one field, and several also break a later field to show that the earlier check
// reports first; none of them may create the runtime folder or fill the slot.
TEST_F(LlamaStart, RequestRefusalsInTheirOrderLeaveNoTrace) {
  // The multimodal file exists, so the last case gets past the multimodal check and reaches the
  // MTP one.
  test::write_file(models / "org_m" / "Shared" / "mmproj.gguf", "GGUF");
  const std::pair<json, std::string> cases[] = {
      {{{"extraArgs", {"--jinja", "--port", "9000"}}}, "参数 --port 由 Kembry 管理，请使用上方对应选项设置。"},
      {{{"extraArgs", {"--Model=x.gguf"}}, {"port", 0}}, "参数 --Model=x.gguf 由 Kembry 管理，请使用上方对应选项设置。"},
      {{{"extraArgs", {"-c"}}}, "参数 -c 缺少数值"},
      {{{"extraArgs", {"-c", "abc"}}}, "上下文长度参数无效：abc"},
      {{{"extraArgs", {"--ctx-size=256"}}}, "上下文长度必须在 512 到 1048576 之间"},
      {{{"contextLength", 511}}, "上下文长度必须在 512 到 1048576 之间"},
      {{{"contextLength", 1048577}}, "上下文长度必须在 512 到 1048576 之间"},
      // In range: the next check speaks.
      {{{"contextLength", 512}, {"port", 0}}, "端口号无效"},
      {{{"contextLength", 1048576}, {"port", 0}}, "端口号无效"},
      {{{"extraArgs", {"-C", "600"}}, {"contextLength", 100}, {"port", 0}}, "端口号无效"},
      {{{"modelRoot", "ModelHub"}}, "模型存储目录必须是绝对路径"},
      {{{"modelId", ""}}, "模型或资源 ID 无效"},
      {{{"filename", ".."}}, "资源文件名无效"},
      {{{"filename", "other.gguf"}},
       "模型文件尚未下载：" + (models / "org_m" / "Quantizations" / "other.gguf").string()},
      {{{"multimodalResourceId", "mm"}, {"multimodalFilename", "missing.gguf"}},
       "所选多模态文件尚未下载：" + (models / "org_m" / "Shared" / "missing.gguf").string()},
      {{{"multimodalResourceId", "mm"}, {"multimodalFilename", "mmproj.gguf"}, {"mtpResourceId", "d"},
        {"mtpFilename", "draft.gguf"}},
       "所选 MTP / Draft 文件尚未下载：" + (models / "org_m" / "Shared" / "draft.gguf").string()},
  };
  // Cases run in their listed order on fresh arguments; the trace names the change.
  for (const auto& [change, expected] : cases) {
    SCOPED_TRACE(change.dump());
    json args = start_args(test::free_port());
    args.update(change);
    EXPECT_EQ(error_of(args), expected);
  }
  // Every refusal came before the runtime folder under the model root was made.
  EXPECT_FALSE(fs::exists(models / ".runtime"));
  EXPECT_FALSE(state->slot);
}

// A server that cannot be executed fails the launch with the OS error; the run log stays empty,
// the slot stays free, and the same start succeeds once the execute bit is back.
TEST_F(LlamaStart, LaunchFailureLeavesAnEmptyLogAndAFreeSlot) {
  // No execute bit for anyone: exec is refused even to root.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(start_args(test::free_port())), "启动 llama-server.exe 失败：Permission denied (os error 13)");
  // Empty, unlike the busy-port refusal, which leaves no log at all.
  EXPECT_EQ(test::read_file(log), "");
  EXPECT_FALSE(state->slot);

  // Restoring the bits shows the failed launch left nothing that blocks the next start.
  fs::permissions(exe, fs::perms::owner_all);
  auto reply = call("start_llama_model", start_args(test::free_port()));
  EXPECT_TRUE(reply->value) << reply->error.value_or("");
}
