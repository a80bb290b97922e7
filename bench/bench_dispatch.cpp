// Dispatch cost in process and `kembry invoke` as a whole process, each beside a baseline:
// an empty reply object round trip, and starting /bin/true.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "core/dispatcher.hpp"
#include "app/wiring.hpp"

using namespace kembry;
using clk = std::chrono::steady_clock;

namespace {

// Fulfils its promise on either ok or err and discards the payload, so the caller can block on the
// future until dispatch finishes whatever the outcome.
class FutureReply final : public core::Reply {
 public:
  void ok(const ordered_json&) override { p.set_value(); }
  void err(const std::string&) override { p.set_value(); }
  std::promise<void> p;
};

// Takes the samples by value so the sort leaves the caller's vector alone; needs at least one
// sample, and for an even count returns the upper middle, e.g. 30 samples give index 15.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time in ms and peak RSS in KiB of one run.
std::pair<double, long> run_once(const std::vector<const char*>& argv) {
  // Empties stdout's buffer before forking so the child starts with no pending output from the
  // parent.
  std::fflush(stdout);
  auto start = clk::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout goes to /dev/null so the command's reply does not mix with the benchmark
    // report.
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only if execv fails; _exit skips the parent's stdio flush and exit handlers.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Reaps the child and fills rusage, whose ru_maxrss Linux reports in KiB.
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double, std::milli>(clk::now() - start).count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const char* kembry = argc > 1 ? argv[1] : KEMBRY_BINARY;
  {
    // Dispatches in process, so this loop measures dispatch alone without process start.
    core::Dispatcher d({}, app::all_command_bodies());
    std::vector<double> us;
    // FutureReply treats ok and err alike, so the timing holds whether or not this unknown
    // environment makes the command fail.
    const json args = {{"environmentsRoot", "/nonexistent"}, {"environmentId", "unknown"}};
    for (int i = 0; i < 20000; ++i) {
      // A fresh reply each round, because a promise can be satisfied only once.
      auto reply = std::make_shared<FutureReply>();
      auto f = reply->p.get_future();
      auto t0 = clk::now();
      d.invoke("delete_transformers_environment", args, reply);
      // Waiting on the future makes the sample cover the whole dispatch even if the reply comes
      // from another thread.
      f.wait();
      us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    std::printf("dispatch of a trivial synchronous command: median %.2f us (target <= 20 us)\n", median(us));
  }
  std::vector<double> kembry_ms, true_ms;
  long peak = 0;
  for (int i = 0; i < 30; ++i) {
    // The list ends with nullptr as execv requires.
    auto [ms, rss] = run_once({kembry, "invoke", "delete_transformers_environment",
                               R"({"environmentsRoot":"/nonexistent","environmentId":"x"})", nullptr});
    kembry_ms.push_back(ms);
    peak = std::max(peak, rss);
    // Alternating with /bin/true runs exposes both to the same load, which keeps the ratio
    // meaningful.
    true_ms.push_back(run_once({"/bin/true", nullptr}).first);
  }
  double k = median(kembry_ms), t = median(true_ms);
  std::printf("kembry invoke: median %.2f ms wall (target <= 30 ms), peak RSS %.1f MiB (target <= 20 MiB)\n", k,
              peak / 1024.0);
  std::printf("ratio kembry invoke / /bin/true start: %.1fx\n", k / t);
  return 0;
}
