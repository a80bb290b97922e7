// The system monitor: process selection and order, usage rows, and processor use measured
// across the pause.
#include "system/system_monitor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;
using test::kGiB;

TEST(AiProcesses, NameRules) {
  struct Case {
    const char* name;
    bool ai;
  } cases[] = {
      {"Ollama", true},          {"ollama_llama_server", true}, {"LLaMA-Server", true},
      {"llama-server", true},    {"LM Studio", true},           {"lmstudio", true},
      {"ComfyUI", true},         {"python3.12", true},          {"pythonw", true},
      {"vllm", true},            {"koboldcpp", true},           {"text-generation-launcher", true},
      {"stable-diffusion-webui", true}, {"sglang", true},       {"Jan", true},
      {"django-jan-helper", true}, {"ÖLLAMA", true},            // matches through its ASCII part
      {"\u212AOBOLDCPP", false},  // KELVIN SIGN lower-cases to "k" only under Unicode folding
      {"bash", false},           {"Xorg", false},               {"lm-studio", false},
      {"pyth0n", false},         {"", false},
  };
  // Matching ignores ASCII case only; names such as "lm-studio" and "pyth0n" stay unmatched while
  // "LM Studio" and "python3.12" match.
  for (const auto& c : cases) EXPECT_EQ(system::is_ai_process_name(c.name), c.ai) << c.name;
}

TEST(AiProcesses, StableOrderLargestMemoryFirst) {
  std::vector<system::AiProcessUsage> p = {{1, "a", 0, 1.0}, {2, "b", 0, 3.0}, {3, "c", 0, 1.0}, {4, "d", 0, 3.0}};
  // Largest memory first, and ties keep their input order: 2 before 4 at 3.0, 1 before 3 at 1.0.
  system::sort_ai_processes(p);
  std::vector<std::uint32_t> pids;
  for (auto& e : p) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{2, 4, 1, 3}));
}

TEST(GpuUsageRows, NumbersAndNotAvailable) {
  struct Case {
    const char* field;
    std::optional<double> value;
  } cases[] = {{"35.50 W", 35.5}, {"35.50W", 35.5}, {" 35.50 WW ", 35.5}, {"450.00", 450.0},
               {"[N/A]", {}},      {"N/A", {}},       {" [N/A] ", {}},     {"", {}},
               {"W", {}},          {"[Not Supported]", {}}, {"n/a", {}},   {"12 %", {}}};
  // Surrounding spaces and trailing W units are dropped; N/A forms, an empty field, a lone W and
  // other units such as "%" give no value.
  for (const auto& c : cases) EXPECT_EQ(system::parse_smi_number(c.field), c.value) << c.field;

  // Seven fields: MiB become GiB (8192 → 8.0, 24576 → 24.0), [N/A] becomes null, and an eighth
  // field is ignored.
  auto row = system::parse_gpu_monitor_row("RTX 4090, 37, 8192, 24576, 61, [N/A], 450.00 W, extra");
  ASSERT_TRUE(row);
  EXPECT_EQ(to_json(system::SystemMonitorSnapshot{.gpus = {*row}})["gpus"][0].dump(),
            R"({"name":"RTX 4090","utilization_percent":37.0,"memory_used_gb":8.0,"memory_total_gb":24.0,)"
            R"("temperature_c":61.0,"power_w":null,"power_limit_w":450.0})");
  EXPECT_FALSE(system::parse_gpu_monitor_row("RTX 4090, 37, 8192, 24576, 61, 35.5"));  // six fields
}

namespace {

// The workstation fixture with a process table; the pause advances the counters as a real
// machine would during it.
struct MonitorMachine {
  test::TempDir dir;
  std::filesystem::path root = dir / "root";
  // A no-op by default; a test replaces it to change the tree between the two samples.
  std::function<void()> during_pause = [] {};

  MonitorMachine() { test::copy_tree(test::fixture_tree("workstation"), root); }
  void add(const test::FakeProcess& p) { test::write_process(root, p); }

  system::SystemSources sources(const std::string& smi = "no-gpu") {
    auto s = test::fixture_sources(root, {}, smi);
    // Replaces the real wait: it checks that the pause asked for is the configured 180 ms and runs
    // the hook instead of sleeping.
    s.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(180));
      during_pause();
    };
    s.monitor_pause = std::chrono::milliseconds(180);
    return s;
  }
};

}  // namespace

TEST(SystemMonitor, SnapshotOfTheFixtureMachine) {
  MonitorMachine m;
  // Neither systemd nor kthreadd matches a name rule, so neither appears in the result.
  m.add({1, "/usr/lib/systemd/systemd", "systemd", 500, 1, 3000});
  m.add({2, "", "kthreadd", 0, 1, 0});
  m.add({1200, "/usr/local/bin/ollama", "ollama", 1000, 50, 262144});            // 1 GiB
  m.add({1300, "/opt/llama/LLaMA-Server", "LLaMA-Server", 2000, 60, 1048576});  // 4 GiB
  m.add({1400, "/usr/bin/python3.12", "python3", 100, 70, 262144});             // 1 GiB, after 1200
  m.add({1500, "/usr/bin/pythonw", "pythonw", 0, 80, 1024});                    // its pid is reused
  m.add({1600, "/opt/jan/Jan", "Jan", 0, 90, 2048});                            // ends during the pause
  m.add({1700, "/opt/sd/stable-diffusion-webui (deleted)", "stable-diffusi", 0, 95, 512});
  m.add({1800, "", "koboldcpp", 0, 99, 256});  // executable link unreadable: the short name
  m.during_pause = [&] {
    // 8 processors × 18 ticks; 108 of them idle or waiting: 25 % busy.
    test::write_file(m.root / "proc/stat", "cpu  1030 0 506 8104 104 0 0 0 0 0\n"
                                           "cpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\n"
                                           "cpu2 0 0 0 0 0 0 0 0 0 0\ncpu3 0 0 0 0 0 0 0 0 0 0\n"
                                           "cpu4 0 0 0 0 0 0 0 0 0 0\ncpu5 0 0 0 0 0 0 0 0 0 0\n"
                                           "cpu6 0 0 0 0 0 0 0 0 0 0\ncpu7 0 0 0 0 0 0 0 0 0 0\n");
    // 18 ticks in an 18-tick pause is one whole processor: cpu_usage 100.0.
    test::write_process(m.root, {1300, "", "LLaMA-Server", 2000 + 18, 60, 1048576});  // one whole processor
    // 3 of 18 ticks is 16.67 %, written as 16.666666.
    test::write_process(m.root, {1400, "", "python3", 100 + 3, 70, 262144});
    std::filesystem::remove_all(m.root / "proc/1500");
    // The same pid with a different fifth field is treated as a different process, so 1500 is
    // absent from the result, as is 1600, which ended.
    test::write_process(m.root, {1500, "/usr/bin/pythonw", "pythonw", 0, 777, 1024});
    std::filesystem::remove_all(m.root / "proc/1600");
  };
  auto snap = system::take_system_monitor(m.sources("two-gpus"));
  ASSERT_TRUE(snap) << snap.error();
  // Order by memory: 1300 at 4 GiB, then 1200 and 1400 at 1 GiB in input order, then 512 pages (2
  // MiB) and 256 pages (1 MiB); 1400 takes its executable's name and 1700 loses the " (deleted)"
  // suffix.
  EXPECT_EQ(to_json(*snap).dump(),
            R"({"cpu_usage_percent":25.0,"ram_used_gb":12.0,"ram_total_gb":16.0,"ram_usage_percent":75.0,)"
            R"("gpus":[{"name":"NVIDIA RTX A6000","utilization_percent":12.0,"memory_used_gb":0.5,)"
            R"("memory_total_gb":47.98828125,"temperature_c":45.0,"power_w":70.12,"power_limit_w":300.0},)"
            R"({"name":"NVIDIA GeForce GT 710","utilization_percent":null,"memory_used_gb":0.09765625,)"
            R"("memory_total_gb":2.0,"temperature_c":38.0,"power_w":null,"power_limit_w":null}],)"
            R"("ai_processes":[{"pid":1300,"name":"LLaMA-Server","cpu_usage":100.0,"memory_gb":4.0},)"
            R"({"pid":1200,"name":"ollama","cpu_usage":0.0,"memory_gb":1.0},)"
            R"({"pid":1400,"name":"python3.12","cpu_usage":16.666666,"memory_gb":1.0},)"
            R"({"pid":1700,"name":"stable-diffusion-webui","cpu_usage":0.0,"memory_gb":0.001953125},)"
            R"({"pid":1800,"name":"koboldcpp","cpu_usage":0.0,"memory_gb":0.0009765625}],)"
            R"("gpu_monitor_supported":true,"timestamp":1750000000})");
}

TEST(SystemMonitor, TenLargestOfTwelveAndNoGpu) {
  MonitorMachine m;
  // Memory in pages: 12 processes, two pairs of equal size.
  std::uint64_t pages[] = {10, 50, 30, 50, 20, 70, 60, 30, 80, 90, 40, 5};
  for (std::uint32_t i = 0; i < 12; ++i) m.add({100 + i, fmt::format("/usr/bin/python3-{}", i), "python3", 0, 1, pages[i]});
  auto snap = system::take_system_monitor(m.sources("no-gpu"));
  ASSERT_TRUE(snap) << snap.error();
  std::vector<std::uint32_t> pids;
  for (auto& p : snap->ai_processes) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{109, 108, 105, 106, 101, 103, 110, 102, 107, 104}));
  EXPECT_TRUE(snap->gpus.empty());
  EXPECT_FALSE(snap->gpu_monitor_supported);
  EXPECT_EQ(snap->cpu_usage_percent, 0.0);  // counters that did not move
}

TEST(SystemMonitor, MemoryEdgesAndClock) {
  MonitorMachine m;
  // A zero total gives ram_usage_percent 0 rather than a division by zero.
  test::write_file(m.root / "proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  auto s = m.sources("hang");
  s.nvidia_smi.timeout = std::chrono::milliseconds(300);
  // A clock five seconds before the epoch gives timestamp 0.
  s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
  auto snap = system::take_system_monitor(s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->ram_usage_percent, 0.0);
  EXPECT_EQ(snap->timestamp, 0u);
  // A tool that hangs past the timeout marks GPU monitoring unsupported instead of failing the
  // sample.
  EXPECT_FALSE(snap->gpu_monitor_supported);
}

TEST(SystemMonitor, ListsARealProcessNamedLikeAnAiServer) {
  test::TempDir dir;
  // A copy of sleep under a matching file name, so the kernel lists the child under that name.
  std::filesystem::copy_file("/bin/sleep", dir / "llama-fake");
  std::filesystem::permissions(dir / "llama-fake", std::filesystem::perms::owner_all);
  auto child = platform::ChildProcess::spawn({.program = (dir / "llama-fake").string(), .args = {"60"}});
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  // The machine's whole table holds it under its executable's name.
  auto all = system::select_ai_processes(platform::read_process_names("/").value());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.pid == pid && p.name == "llama-fake"; }))
      << "the child is missing from the process table";

  // The snapshot lists only the ten largest, and a shared machine may run more than ten larger
  // matches: it reads a table of our own, the kernel's entries of the child and of this test
  // (which does not match), so the child is always there.
  auto proc = dir / "root" / "proc";
  std::filesystem::create_directories(proc);
  for (const char* file : {"stat", "meminfo"}) std::filesystem::create_symlink(std::string("/proc/") + file, proc / file);
  std::filesystem::create_symlink(fmt::format("/proc/{}", pid), proc / std::to_string(pid));
  // The private root links only stat, meminfo and the two processes' directories from the real
  // /proc.
  std::filesystem::create_symlink(fmt::format("/proc/{}", ::getpid()), proc / std::to_string(::getpid()));
  system::SystemSources s;
  s.root = dir / "root";
  s.nvidia_smi.program = test::fake_smi("no-gpu").string();
  auto snap = system::take_system_monitor(s);
  (void)child->kill_group();
  (void)child->wait();
  // The child is killed and reaped before any assertion, so an early return cannot leave it
  // running.
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->ai_processes.size(), 1u);
  EXPECT_EQ(snap->ai_processes[0].pid, pid);
  EXPECT_EQ(snap->ai_processes[0].name, "llama-fake");
  EXPECT_GT(snap->ai_processes[0].memory_gb, 0.0);
  EXPECT_GT(snap->ram_total_gb, 0.0);
}

// Memory, processor counters and the process table that cannot be read make the sample an
// error, before or after the pause; never a machine at rest reported as a reading.
TEST(SystemMonitor, UnreadableSourcesAreErrors) {
  namespace fs = std::filesystem;
  // Replaces the file with a directory of the same name.
  auto unreadable = [](const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file);  // opens, but cannot be read
  };
  struct Case {
    const char* name;
    std::function<void(MonitorMachine&)> spoil;
    const char* names;
  };
  // The last case leaves the first sample intact and spoils stat only during the pause, so the
  // second reading fails.
  const Case cases[] = {
      {"no meminfo", [](MonitorMachine& m) { fs::remove(m.root / "proc/meminfo"); }, "proc/meminfo"},
      {"meminfo unreadable", [&](MonitorMachine& m) { unreadable(m.root / "proc/meminfo"); }, "proc/meminfo"},
      {"no stat", [](MonitorMachine& m) { fs::remove(m.root / "proc/stat"); }, "proc/stat"},
      {"stat without processor times",
       [](MonitorMachine& m) { test::write_file(m.root / "proc/stat", "intr 0\nctxt 0\n"); }, "proc/stat"},
      {"stat gone during the pause",
       [&](MonitorMachine& m) { m.during_pause = [&] { unreadable(m.root / "proc/stat"); }; }, "proc/stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorMachine m;
    // A matching process is added, so the table is not empty when the spoiled source is reached.
    m.add({1200, "/usr/local/bin/ollama", "ollama", 1000, 50, 262144});
    c.spoil(m);
    auto snap = system::take_system_monitor(m.sources());
    ASSERT_FALSE(snap) << to_json(*snap).dump();
    EXPECT_TRUE(snap.error().starts_with("无法读取系统监控信息：")) << snap.error();
    EXPECT_NE(snap.error().find(c.names), std::string::npos) << snap.error();
  }
}
