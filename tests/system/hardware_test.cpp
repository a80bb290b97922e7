// Hardware information from a fixture machine, and the set-once hardware profile.
#include "system/hardware.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

#include "platform/sysinfo.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;
using test::kGiB;

namespace {

// Six mounts: the five local ones appear in the expected disk list with their sizes, for example
// kGiB / 2 giving total_gb 0.5, while /mnt/nas is left out.
test::FakeVolumes workstation_volumes() {
  test::FakeVolumes v;
  v.spaces["/"] = {500 * kGiB, 100 * kGiB};
  v.spaces["/boot/efi"] = {kGiB / 2, kGiB / 4};
  v.spaces["/home"] = {1000 * kGiB, 300 * kGiB};
  v.spaces["/mnt/data"] = {2000 * kGiB, 300 * kGiB};
  v.spaces["/media/alice/USB STICK"] = {64 * kGiB, 32 * kGiB};
  v.spaces["/mnt/nas"] = {9000 * kGiB, 9000 * kGiB};  // network: never a disk
  return v;
}

}  // namespace

TEST(HardwareInfo, ReadsTheFixtureMachineInDeclaredKeyOrder) {
  auto sources = test::fixture_sources(test::fixture_tree("workstation"), workstation_volumes(), "one-gpu");
  auto info = system::collect_hardware_info(sources);
  ASSERT_TRUE(info) << info.error();
  // The string pins the values and the key order; ram_used_gb 12.0 is the 16.0 total minus the 4.0
  // available.
  EXPECT_EQ(to_json(*info).dump(),
            R"({"cpu_name":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","cpu_cores":4,"cpu_threads":8,)"
            R"("cpu_frequency_mhz":2100,"ram_total_gb":16.0,"ram_used_gb":12.0,"ram_available_gb":4.0,"disks":[)"
            R"({"name":"","mount_point":"/","total_gb":500.0,"available_gb":100.0},)"
            R"({"name":"EFI","mount_point":"/boot/efi","total_gb":0.5,"available_gb":0.25},)"
            R"({"name":"","mount_point":"/home","total_gb":1000.0,"available_gb":300.0},)"
            R"({"name":"data","mount_point":"/mnt/data","total_gb":2000.0,"available_gb":300.0},)"
            R"({"name":"USB STICK","mount_point":"/media/alice/USB STICK","total_gb":64.0,"available_gb":32.0}],)"
            R"("gpus":[{"name":"NVIDIA GeForce RTX 4090","memory_total_gb":24.0,"memory_used_gb":1.0,)"
            R"("memory_free_gb":23.0,"driver_version":"581.57"}],"os_name":"Ubuntu","os_version":"Ubuntu 24.04.1 LTS"})");
  auto profile = system::profile_from(*info);
  // The profile keeps cores, threads, total memory in bytes and each GPU's total in bytes: 24.0
  // GiB becomes 24 * kGiB.
  EXPECT_EQ(profile, (system::HardwareProfile{4, 8, 16 * kGiB, {24 * kGiB}}));
}

TEST(HardwareInfo, GpusFromEachToolReply) {
  auto gpus = [](const char* scenario) {
    auto sources = test::fixture_sources(test::fixture_tree("workstation"), {}, scenario);
    // Short only for the tool that hangs: the others must finish however busy the machine is.
    if (std::string_view(scenario) == "hang") sources.nvidia_smi.timeout = std::chrono::milliseconds(300);
    // value() requires collection to succeed whatever the tool does: a hanging, failing or missing
    // tool only leaves the GPU list empty.
    return system::collect_hardware_info(sources).value().gpus;
  };
  EXPECT_TRUE(gpus("no-gpu").empty());
  EXPECT_TRUE(gpus("hang").empty());
  EXPECT_TRUE(gpus("does-not-exist").empty());
  auto two = gpus("two-gpus");  // the second reports its memory as not available
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].name, "NVIDIA RTX A6000");
  // CRLF endings are stripped, so the driver version has no trailing CR; 100 MiB used becomes 100
  // / 1024 GiB.
  auto crlf = gpus("crlf");
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[1].driver_version, "550.54.15");
  EXPECT_DOUBLE_EQ(crlf[1].memory_used_gb, 100.0 / 1024);
}

TEST(HardwareInfo, NvidiaSmiLineRules) {
  // Fields are trimmed and a sixth one is ignored; 81920 MiB / 1024 = 80.0 GiB, and 0.5 MiB
  // becomes 0.5 / 1024 GiB.
  auto g = system::parse_nvidia_smi_line(" A100 , 81920 , 0.5 , 81919.5 , 550.1 , ignored ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "A100");
  EXPECT_EQ(g->memory_total_gb, 80.0);
  EXPECT_EQ(g->memory_used_gb, 0.5 / 1024);
  EXPECT_EQ(g->driver_version, "550.1");
  // Four fields are too few, and a memory field that is not a number fails the line, whether
  // bracketed or not.
  EXPECT_FALSE(system::parse_nvidia_smi_line("A100, 81920, 0, 81920"));
  EXPECT_FALSE(system::parse_nvidia_smi_line("A100, [N/A], 0, 81920, 550.1"));
  EXPECT_FALSE(system::parse_nvidia_smi_line("A100, 81920, N/A, 81920, 550.1"));
  EXPECT_TRUE(system::parse_nvidia_smi_line("A100, 81920, 0, 81920, "));  // an empty driver still counts
}

TEST(HardwareInfo, PartialSources) {
  test::TempDir root;
  // An ARM board: no core ids and no frequency in cpuinfo; cpufreq gives the frequency. No
  // os-release at all gives the defaults.
  test::write_file(root / "proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n");
  test::write_file(root / "proc/meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
  // A readable but empty mount table is no disks, not an error.
  test::write_file(root / "proc/self/mountinfo", "");
  std::filesystem::create_directories(root / "sys/devices/system/cpu/cpu0/cpufreq");
  // The frequency file holds kHz: 1800000 / 1000 = 1800 MHz.
  test::write_file(root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1800000\n");
  auto sources = test::fixture_sources(root.path(), {}, "no-gpu");
  auto info = system::collect_hardware_info(sources);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->cpu_name, "");
  // Two processor entries give two threads, and with no core ids the core count falls back to the
  // thread count.
  EXPECT_EQ(info->cpu_threads, 2u);
  EXPECT_EQ(info->cpu_cores, 2u);
  EXPECT_EQ(info->cpu_frequency_mhz, 1800u);
  EXPECT_TRUE(info->disks.empty());
  EXPECT_EQ(info->os_name, "Linux");
  EXPECT_EQ(info->os_version, "");

  // An os-release under usr/lib is used when the file under etc is absent; single quotes are
  // removed and backslash-escaped double quotes inside double quotes are unescaped.
  test::write_file(root / "usr/lib/os-release", "NAME='Debian GNU/Linux'\nPRETTY_NAME=\"Debian \\\"12\\\"\"\n");
  info = system::collect_hardware_info(sources);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->os_name, "Debian GNU/Linux");
  EXPECT_EQ(info->os_version, "Debian \"12\"");

  // A readable cpuinfo that lists no processor.
  test::write_file(root / "proc/cpuinfo", "");
  info = system::collect_hardware_info(sources);
  ASSERT_TRUE(info) << info.error();
  // No processor entries gives a placeholder name and zero threads, and the frequency stays 0 even
  // though the cpufreq file is still present.
  EXPECT_EQ(info->cpu_name, "未知处理器");
  EXPECT_EQ(info->cpu_threads, 0u);
  EXPECT_EQ(info->cpu_frequency_mhz, 0u);
}

TEST(HardwareInfo, MemoryFigures) {
  auto m = platform::parse_meminfo("MemTotal: 33554432 kB\nMemFree: 1 kB\nMemAvailable: 8388608 kB\n");
  // kB values are multiplied by 1024: 33554432 kB is 32 GiB, and MemAvailable is taken over
  // MemFree.
  EXPECT_EQ(m.total_bytes, 32 * kGiB);
  EXPECT_EQ(m.available_bytes, 8 * kGiB);
  // Without MemAvailable: free plus buffers and page cache.
  m = platform::parse_meminfo("MemTotal: 4194304 kB\nMemFree: 1048576 kB\nBuffers: 1024 kB\nCached: 2048 kB\n");
  // 1048576 + 1024 + 2048 = 1051648 kB available.
  EXPECT_EQ(m.available_bytes, (1048576ull + 1024 + 2048) * 1024);
}

TEST(HardwareProfile, BytesFromGibibytes) {
  // Multiplies by 2^30 and truncates: 1.5 GiB is 1610612736 bytes.
  EXPECT_EQ(system::gib_to_bytes(24.0), 24 * kGiB);
  EXPECT_EQ(system::gib_to_bytes(1.5), 3 * kGiB / 2);
  EXPECT_EQ(system::gib_to_bytes(1.0 / kGiB * 2.9), 2u);  // the fraction is dropped
  // Negative and NaN inputs clamp to 0; values past the 64-bit range and infinity clamp to
  // UINT64_MAX.
  EXPECT_EQ(system::gib_to_bytes(-1.0), 0u);
  EXPECT_EQ(system::gib_to_bytes(std::nan("")), 0u);
  EXPECT_EQ(system::gib_to_bytes(1e30), UINT64_MAX);
  EXPECT_EQ(system::gib_to_bytes(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

namespace {

// An nvidia-smi that logs each run, notices when two runs overlap, and answers with the
// GPUs listed in a file the test can change.
struct CountingSmi {
  // Holds the script, its run log, the busy directory used as a lock, and the CSV it prints.
  test::TempDir dir;
  CountingSmi() {
    set_gpus("NVIDIA GeForce RTX 4090, 24576, 0, 24576, 581.57\n");
    // mkdir is atomic, so a second run that starts while the busy directory exists fails to create
    // it and logs an overlap; the 0.2 s sleep widens that window.
    test::make_executable(dir / "nvidia-smi", fmt::format(R"(#!/bin/sh
echo run >> '{0}/runs'
mkdir '{0}/busy' 2>/dev/null || echo overlap >> '{0}/overlaps'
sleep 0.2
rmdir '{0}/busy'
cat '{0}/gpus.csv'
)",
                                                           dir.path().string()));
  }
  // Later runs print the new list, since the script reads the file on every run.
  void set_gpus(const std::string& csv) { test::write_file(dir / "gpus.csv", csv); }
  int runs() {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "runs")) return 0;
    auto text = test::read_file(dir / "runs");
    // Each run appends one line, so counting newlines gives the number of runs; no log file means
    // none yet.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  bool overlapped() { return std::filesystem::exists(dir / "overlaps"); }
  system::SystemSources sources() {
    auto s = test::fixture_sources(test::fixture_tree("workstation"), {}, "one-gpu");
    // The workstation tree with this script as the tool in place of the scenario fake.
    s.nvidia_smi.program = (dir / "nvidia-smi").string();
    return s;
  }
};

}  // namespace

TEST(HardwareProfile, FilledOnceByWhicheverDetectionComesFirst) {
  CountingSmi smi;
  system::HardwareProfileCell cell;
  auto first = cell.build_hardware_profile(smi.sources()).value();
  EXPECT_EQ(smi.runs(), 1);
  EXPECT_EQ(first, (system::HardwareProfile{4, 8, 16 * kGiB, {24 * kGiB}}));
  // The stored profile is returned without running the tool again.
  EXPECT_EQ(cell.build_hardware_profile(smi.sources()), first);
  EXPECT_EQ(smi.runs(), 1);  // no second detection

  // The machine changes: the hardware page sees it, the profile keeps the first detection.
  smi.set_gpus("NVIDIA GeForce RTX 4090, 24576, 0, 24576, 581.57\nNVIDIA GeForce RTX 3060, 12288, 0, 12288, 581.57\n");
  // Detection always runs the tool and reports the current two GPUs, yet it does not replace the
  // profile already stored.
  auto info = cell.run_hardware_detection(smi.sources());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->gpus.size(), 2u);
  EXPECT_EQ(smi.runs(), 2);
  EXPECT_EQ(cell.build_hardware_profile(smi.sources()), first);
  EXPECT_EQ(smi.runs(), 2);
}

TEST(HardwareProfile, HardwarePageDetectionFillsTheProfile) {
  CountingSmi smi;
  system::HardwareProfileCell cell;
  ASSERT_TRUE(cell.run_hardware_detection(smi.sources()));
  // The hardware page's detection filled the empty cell, so building the profile reuses it and the
  // tool runs only once.
  EXPECT_EQ(cell.build_hardware_profile(smi.sources()).value().gpu_total_bytes, std::vector<std::uint64_t>{24 * kGiB});
  EXPECT_EQ(smi.runs(), 1);
}

TEST(HardwareProfile, DetectionsRunOneAfterTheOther) {
  CountingSmi smi;
  system::HardwareProfileCell cell;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Three detections race one profile build; each detection must still see one GPU.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto info = cell.run_hardware_detection(smi.sources());
      if (info && info->gpus.size() == 1) ++ok;
    });
  }
  threads.emplace_back([&] { cell.build_hardware_profile(smi.sources()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // At least three runs: the build may reuse a profile a detection stored first, or run its own
  // detection.
  EXPECT_GE(smi.runs(), 3);
  // No overlap means the cell lets only one tool run proceed at a time.
  EXPECT_FALSE(smi.overlapped());
}

// A source that cannot be read (a missing /proc, descriptors run out, a read error) is an
// error, never a machine of zeros, and never becomes the process's profile.
TEST(HardwareInfo, UnreadableSourcesAreErrorsAndLeaveTheProfileEmpty) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> spoil;
    const char* names;  // what the error names
  };
  // Removes the file, so opening it fails.
  auto missing = [](const char* file) { return [file](const fs::path& root) { fs::remove(root / file); }; };
  // Opening a folder works, reading it does not: a read error, not an absent file.
  auto unreadable = [](const char* file) {
    return [file](const fs::path& root) {
      fs::remove(root / file);
      fs::create_directories(root / file);
    };
  };
  // Each case spoils one source of a fresh copy; meminfo without MemTotal fails even though the
  // file reads fine.
  const Case cases[] = {
      {"no cpuinfo", missing("proc/cpuinfo"), "proc/cpuinfo"},
      {"cpuinfo unreadable", unreadable("proc/cpuinfo"), "proc/cpuinfo"},
      {"no meminfo", missing("proc/meminfo"), "proc/meminfo"},
      {"meminfo without a total",
       [](const fs::path& root) { test::write_file(root / "proc/meminfo", "MemFree: 1024 kB\n"); }, "MemTotal"},
      {"mount table unreadable", unreadable("proc/self/mountinfo"), "mountinfo"},
      {"os-release unreadable", unreadable("etc/os-release"), "os-release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto root = dir / "root";
    test::copy_tree(test::fixture_tree("workstation"), root);
    c.spoil(root);
    CountingSmi smi;
    // The working script is kept and only the root is swapped, so the failure comes from the
    // spoiled file and not from the GPU tool.
    auto broken = smi.sources();
    broken.root = root;
    // A fresh cell per case, so each case starts with no profile stored.
    system::HardwareProfileCell cell;
    auto info = cell.run_hardware_detection(broken);
    ASSERT_FALSE(info) << to_json(*info).dump();
    EXPECT_TRUE(info.error().starts_with("无法读取硬件信息：")) << info.error();
    EXPECT_NE(info.error().find(c.names), std::string::npos) << info.error();
    // Building from the broken tree fails too and stores nothing.
    EXPECT_FALSE(cell.build_hardware_profile(broken));
    // The machine readable again: the profile is its own, not one left by the failures.
    EXPECT_EQ(cell.build_hardware_profile(smi.sources()), (system::HardwareProfile{4, 8, 16 * kGiB, {24 * kGiB}}));
  }
}
