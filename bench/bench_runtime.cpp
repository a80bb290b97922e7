// Model runtime costs against bare baselines run in the same process tree:
//   start   start_llama_model until ready  vs  spawning the same fake server and polling /health
//   stop    stop_running_model             vs  kill(SIGKILL) + waitpid of the same fake server
//   status  get_running_model              vs  one waitpid(WNOHANG)
//   health  one loopback GET /health       vs  curl --noproxy '*' (the well-known tool)
// The start's own cost is the difference of the first pair (checks, resolution, run log).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/loopback_http.hpp"
#include "platform/process.hpp"
#include "runtime/llama_start.hpp"
#include "runtime/run_state.hpp"
#include "tests/support/free_port.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kembry::test::free_port;
using Clock = std::chrono::steady_clock;

namespace {

// Compares model runtime calls with bare equivalents, using a fake server copied into a temporary
// environment tree. For 15 rounds it times start_llama_model against spawning the fake and polling
// /health, and stop_running_model against SIGKILL plus waitpid. It then times 200 starts that meet
// a port held by a listener, 20,000 get_running_model calls against waitpid(WNOHANG), and 20
// health GETs against curl runs. One RunState carries each started model into the stop or status
// calls that follow. Medians, or per-call means for status, are printed as ours against baseline.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Sorts a copy; with 15 samples this is index 7, and with 20 health samples index 10, the upper
  // of the two middle values.
  return v[v.size() / 2];
}

// Each GET may wait up to 2 s; between tries the loop sleeps 1 ms.
void wait_healthy(std::uint16_t port) {
  while (platform::loopback_http_get_status(port, "/health", 2s) != 200) std::this_thread::sleep_for(1ms);
}

// The ratio is ours over baseline, e.g. 1200 us against 1000 us prints 1.20; the note is printed
// as given.
void report(const char* what, double ours, double baseline, const char* unit_note) {
  std::printf("%-8s kembry %10.1f us   baseline %10.1f us   ratio %6.2f   %s\n", what, ours, baseline,
              ours / baseline, unit_note);
}

}  // namespace

int main() {
  // The layout the start requests point at: the executable under Environments and a model file
  // under ModelHub/m/Quantizations.
  const fs::path root = fs::temp_directory_path() / fmt::format("kembry-bench-{}", ::getpid());
  const fs::path exe = root / "Environments" / "llama.cpp" / "runtime" / "llama-server";
  fs::create_directories(exe.parent_path());
  // FAKE_LLAMA_SERVER is a macro holding the fake server's path; overwrite_existing lets the copy
  // replace a file already there.
  fs::copy_file(FAKE_LLAMA_SERVER, exe, fs::copy_options::overwrite_existing);
  fs::create_directories(root / "ModelHub" / "m" / "Quantizations");
  // Four bytes of content, enough for the file to exist when the start and the bare stat look for
  // it.
  std::ofstream(root / "ModelHub" / "m" / "Quantizations" / "model.gguf") << "GGUF";

  const int rounds = 15;
  std::vector<double> start_ours, start_bare, stop_ours, stop_bare;
  runtime::RunState state;
  for (int i = 0; i < rounds; ++i) {
    // A new port each round, used by our start and, once reassigned below, by the bare spawn.
    auto port = free_port();
    runtime::LlamaStartRequest request{.environment_root = (root / "Environments").string(),
                                       .server_executable = exe.string(),
                                       .model_root = (root / "ModelHub").string(),
                                       .model_id = "m",
                                       .resource_id = "q4",
                                       .filename = "model.gguf",
                                       .model_name = "M",
                                       .quantization_name = "Q4",
                                       .context_length = 4096,
                                       .gpu_layers = "auto",
                                       .port = port};
    auto t0 = Clock::now();
    // The whole call is timed with options of 20000 rounds at 1 ms; a failed start prints its
    // error and ends the benchmark with status 1.
    auto started = runtime::start_llama_model(state, request, {.rounds = 20000, .interval = 1ms});
    start_ours.push_back(micros(Clock::now() - t0));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    (void)runtime::stop_running_model(state);
    stop_ours.push_back(micros(Clock::now() - t0));

    port = free_port();
    t0 = Clock::now();
    // The baseline spawns the same executable with matching arguments and working directory,
    // logging to a file, and its time ends at the first 200 from /health.
    auto child = platform::ChildProcess::spawn(
        {.program = exe.string(),
         .args = {"-m", "x", "-c", "4096", "-ngl", "auto", "--host", "127.0.0.1", "--port", std::to_string(port)},
         .cwd = exe.parent_path(),
         .output = platform::OutputMode::file,
         .output_file = root / "bare.log"});
    wait_healthy(port);
    start_bare.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    stop_bare.push_back(micros(Clock::now() - t0));
  }

  // The checks alone: a start that passes every check and resolution and then finds its port
  // taken by a listener, against a bare stat of the same executable and model file.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in busy_addr{};
  busy_addr.sin_family = AF_INET;
  busy_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(busy, reinterpret_cast<sockaddr*>(&busy_addr), sizeof busy_addr);
  ::listen(busy, 1);
  // Port 0 in the address let bind pick a free loopback port; getsockname reads it back so the
  // requests below target a port that stays taken while the listener is open.
  socklen_t busy_len = sizeof busy_addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&busy_addr), &busy_len);
  std::vector<double> checks_ours, checks_bare;
  for (int i = 0; i < 200; ++i) {
    runtime::LlamaStartRequest request{.environment_root = (root / "Environments").string(),
                                       .server_executable = exe.string(),
                                       .model_root = (root / "ModelHub").string(),
                                       .model_id = "m",
                                       .resource_id = "q4",
                                       .filename = "model.gguf",
                                       .model_name = "M",
                                       .quantization_name = "Q4",
                                       .context_length = 4096,
                                       .gpu_layers = "auto",
                                       .port = ntohs(busy_addr.sin_port)};
    // These calls stop at the taken port, so the loop times the checks and resolution that run
    // before the port probe.
    auto t0 = Clock::now();
    (void)runtime::start_llama_model(state, request);
    checks_ours.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    // The baseline resolves the executable and stats the model file, with any error absorbed by
    // ec.
    std::error_code ec;
    (void)fs::canonical(exe, ec);
    (void)fs::is_regular_file(root / "ModelHub" / "m" / "Quantizations" / "model.gguf", ec);
    checks_bare.push_back(micros(Clock::now() - t0));
  }
  ::close(busy);

  // Status and one health request against a running server.
  auto port = free_port();
  runtime::LlamaStartRequest request{.environment_root = (root / "Environments").string(),
                                     .server_executable = exe.string(),
                                     .model_root = (root / "ModelHub").string(),
                                     .model_id = "m",
                                     .resource_id = "q4",
                                     .filename = "model.gguf",
                                     .model_name = "M",
                                     .quantization_name = "Q4",
                                     .context_length = 4096,
                                     .gpu_layers = "auto",
                                     .port = port};
  if (!runtime::start_llama_model(state, request, {.rounds = 20000, .interval = 1ms})) return 1;
  const int calls = 20000;
  auto t0 = Clock::now();
  // One timed block over all calls divided by the count gives a mean per call, not a median.
  for (int i = 0; i < calls; ++i) (void)runtime::get_running_model(state);
  double status_ours = micros(Clock::now() - t0) / calls;
  // The pid comes from the slot the start above filled; waitpid with WNOHANG on a live child
  // returns at once.
  pid_t pid = static_cast<pid_t>(state.slot->pid);
  t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    int st;
    (void)::waitpid(pid, &st, WNOHANG);
  }
  double status_bare = micros(Clock::now() - t0) / calls;

  std::vector<double> health_ours, health_curl;
  // 20 pairs, each one GET of ours and one complete curl process run, so curl's time includes its
  // process start.
  for (int i = 0; i < 20; ++i) {
    t0 = Clock::now();
    (void)platform::loopback_http_get_status(port, "/health", 2s);
    health_ours.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    (void)platform::run_process({.program = "curl",
                                 .args = {"--noproxy", "*", "-s", "-o", "/dev/null",
                                          fmt::format("http://127.0.0.1:{}/health", port)},
                                 .output = platform::OutputMode::discard});
    health_curl.push_back(micros(Clock::now() - t0));
  }
  (void)runtime::stop_running_model(state);
  // Removes the copied executable, the model file and the logs.
  fs::remove_all(root);

  double start_m = median(start_ours), bare_m = median(start_bare);
  std::printf("model runtime (medians of %d)\n", rounds);
  report("start", start_m, bare_m, "baseline: spawn the fake + poll /health");
  report("checks", median(checks_ours), median(checks_bare),
         "every check up to the port probe; baseline: canonical + stat (budget 20000 us with the log)");
  report("stop", median(stop_ours), median(stop_bare), "baseline: kill + waitpid (budget 50000 us)");
  report("status", status_ours, status_bare, "baseline: waitpid(WNOHANG) (budget 1000 us)");
  report("health", median(health_ours), median(health_curl), "baseline: curl --noproxy '*'");
  return 0;
}
