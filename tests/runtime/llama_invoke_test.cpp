// `kembry invoke start_llama_model` as a whole process, with the fake llama-server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/proc.hpp"
#include "tests/runtime/llama_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;

// The invoke process must answer while the server is still loading and reply once loading ends
// with the running model's record. Its exit must then end the server.
TEST(InvokeStartLlamaModel, RepliesRunningModelInfoWhileCurlReachesTheServerAndEndsItAtExit) {
  test::LlamaFixture f;
  const auto port = test::free_port();
  const auto loaded = f.dir / "loaded";
  // The server keeps loading until the loaded file exists, and --fake-record makes it write its
  // pid to launches.
  json args = f.start_args(port, "loading-until:" + loaded.string());
  args["extraArgs"].push_back("--fake-record");
  args["extraArgs"].push_back((f.dir / "launches").string());

  // A proxy that does not exist: health checks must not go through it.
  auto invoked = std::async(std::launch::async, [&] {
    // The proxy variables point at port 9 with no bypass list, so any health check routed through
    // a proxy would fail.
    return platform::run_process({.program = KEMBRY_BINARY,
                                  .args = {"invoke", "start_llama_model", args.dump()},
                                  .env_set = {{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"}},
                                  .env_unset = {"KEMBRY_ENDPOINTS_FILE", "no_proxy", "NO_PROXY"},
                                  .timeout = 60s});
  });

  std::string answered;
  const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
  while (answered.empty() && std::chrono::steady_clock::now() < deadline) {
    // curl bypasses every proxy and prints only the status code.
    auto curl = platform::run_process({.program = "curl",
                                       .args = {"--noproxy", "*", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                fmt::format("http://127.0.0.1:{}/health", port)},
                                       .timeout = 5s});
    ASSERT_TRUE(curl) << curl.error();
    // Either status ends the polling, so a server that is already up fails the 503 check below
    // instead of running to the deadline.
    if (curl->stdout_text == "503" || curl->stdout_text == "200") answered = curl->stdout_text;
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered, "503") << "the server answers while it loads";
  // Creating the file lets the server finish loading, after which invoke can reply.
  test::write_file(loaded, "");

  auto result = invoked.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status.code, 0) << result->stdout_text << result->stderr_text;
  pid_t pid = std::stoi(test::read_file(f.dir / "launches"));
  EXPECT_EQ(result->stdout_text,
            fmt::format("{{\"ok\":{{\"engine\":\"llama.cpp\",\"pid\":{},\"model_name\":\"Org M\",\"quantization_name\":"
                        "\"Q4_K_M\",\"url\":\"http://127.0.0.1:{}\",\"log_path\":\"{}\",\"running\":true}}}}\n",
                        pid, port, f.log.string()));
  // Checks the process group of the recorded pid, not just the single process.
  EXPECT_FALSE(test::process_group_running(pid)) << "the exit hook ends the server with the process";
}
