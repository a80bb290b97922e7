#pragma once
// Fixture trees, fake volumes and fake nvidia-smi programs for the system commands' tests.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "system/system_sources.hpp"

namespace kembry::test {

std::filesystem::path fixture_tree(const std::string& name);  // tests/system/fixtures/NAME
std::filesystem::path fake_smi_dir(const std::string& scenario);  // holds "nvidia-smi"
std::filesystem::path fake_smi(const std::string& scenario);

// A copy of a fixture tree that a test may change.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Sizes by mount point; any other path cannot be read.
struct FakeVolumes {
  std::map<std::string, platform::VolumeSpace> spaces;
  std::set<std::string> read_only;
  platform::VolumeSpaceFn space_fn() const;
  std::function<bool(const std::filesystem::path&)> writable_fn() const;
};

// Sources reading `root`, the fake volumes and the given fake nvidia-smi scenario, with no pause.
system::SystemSources fixture_sources(const std::filesystem::path& root, const FakeVolumes& volumes,
                                   const std::string& smi_scenario);

// One /proc/PID entry below `root`. An empty `exe` leaves the executable link out (as for
// kernel threads); `comm` is the kernel's short name.
struct FakeProcess {
  std::uint32_t pid = 0;
  std::string exe;
  std::string comm;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_time = 100;
  std::uint64_t resident_pages = 0;
};
void write_process(const std::filesystem::path& root, const FakeProcess& p);

void make_executable(const std::filesystem::path& path, const std::string& script);

}  // namespace kembry::test
