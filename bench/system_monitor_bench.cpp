// CPU time of one monitor sample beyond its pause, on a table of 1,000 processes, and against
// `ps` reading this machine's process table.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>

#include "system/system_monitor.hpp"
#include "platform/process.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// Measures the CPU time of take_system_monitor with its pause replaced by a no-op. It runs first
// against a generated /proc tree of 1,000 processes in a temporary folder, then against the real
// root, where 50 runs of ps serve as the comparison. The monitor's cost comes from this process's
// CPU clock and ps's from the CPU of reaped children; both are averaged over 50 runs.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double children_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  // RUSAGE_CHILDREN counts only children that have ended and been waited for, so the difference
  // taken around the ps loop is the CPU those ps runs used.
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A /proc tree of `count` processes, one in fifty named like an AI server.
fs::path make_table(const fs::path& root, int count) {
  write(root / "proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 8388608 kB\n");
  write(root / "proc/stat", "cpu  1000 0 500 8000 100 0 0 0 0 0\ncpu0 1 0 0 0 0 0 0 0 0 0\n");
  for (int i = 0; i < count; ++i) {
    int pid = 1000 + i;
    auto dir = root / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    // i % 50 == 0 gives 20 of the 1,000 entries a server-like name; comm and the name in stat are
    // cut to 15 characters, as the kernel's comm is.
    std::string name = i % 50 == 0 ? fmt::format("llama-server-{}", i) : fmt::format("worker-{}", i);
    fs::create_symlink("/usr/bin/" + name, dir / "exe");
    write(dir / "comm", name.substr(0, 15) + "\n");
    write(dir / "stat", fmt::format("{} ({}) S 1 1 1 0 -1 0 0 0 0 0 {} {} 0 0 20 0 1 0 {} 1000 {}\n", pid,
                                    name.substr(0, 15), i, i, 100 + i, i));
    write(dir / "statm", fmt::format("{} {} 0 0 0 0 0\n", 2 * i, i));
  }
  return root;
}

double monitor_cpu_ms(const system::SystemSources& sources, int runs) {
  double start = process_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    // The first failed snapshot throws, with its error text as the exception message.
    if (auto snap = system::take_system_monitor(sources); !snap) throw std::runtime_error(snap.error());
  }
  return (process_cpu_ms() - start) / runs;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kembry-bench-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fs::path dir = tmpl;

  system::SystemSources sources;
  sources.sleep = [](std::chrono::milliseconds) {};  // the pause itself is not measured
  sources.nvidia_smi.program = "/bin/false";          // a real start and wait, no GPU
  const int runs = 50;

  sources.root = make_table(dir / "fixture", 1000);
  double fixture_ms = monitor_cpu_ms(sources, runs);
  std::printf("get_system_monitor, 1,000 processes (fixture): %.2f ms CPU per sample beyond the pause (budget 5 ms)\n",
              fixture_ms);

  // Same sources, including the no-op pause and /bin/false, now reading the machine's real /proc.
  sources.root = "/";
  double ours_ms = monitor_cpu_ms(sources, runs);
  double ps_start = children_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    auto r = platform::run_process({.program = "ps", .args = {"-e", "-o", "pid=,comm=,rss=,time="}});
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "ps failed\n");
      return 1;
    }
  }
  double ps_ms = (children_cpu_ms() - ps_start) / runs;
  std::printf("get_system_monitor on this machine: %.2f ms CPU; ps -e: %.2f ms CPU; ratio %.2f\n", ours_ms, ps_ms,
              ps_ms > 0 ? ours_ms / ps_ms : 0.0);
  fs::remove_all(dir);
  return 0;
}
