#pragma once
// Processor, memory and operating-system facts from /proc, /sys and os-release, read below a
// root folder so tests can hand in a fixture tree ("/" on a real machine).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kembry::platform {

struct CpuInfo {
  std::size_t logical = 0;                    // logical processors listed
  std::optional<std::size_t> physical_cores;  // distinct (package, core) pairs, when every entry names them
  std::string brand;                          // of the first logical processor
  std::uint64_t frequency_mhz = 0;            // of the first logical processor, 0 when unknown
};

// A whole file, with the errno of a failed open or read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// "PATH: cause".
std::string read_failure_text(const std::filesystem::path& path, int err);

CpuInfo parse_cpuinfo(std::string_view text);
// /proc/cpuinfo; a processor without "cpu MHz" takes cpu0's cpufreq reading from /sys. A
// cpuinfo that cannot be read is an error (never a machine without processors).
std::expected<CpuInfo, std::string> read_cpu_info(const std::filesystem::path& root);

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool has_total = false;  // a MemTotal line was there
};

MemoryInfo parse_meminfo(std::string_view text);
// An error when meminfo cannot be read or has no MemTotal line.
std::expected<MemoryInfo, std::string> read_memory_info(const std::filesystem::path& root);

// os-release(5): KEY=value lines with shell-style quoting.
std::map<std::string, std::string> parse_os_release(std::string_view text);

struct OsRelease {
  std::string name;          // NAME, "Linux" when not given
  std::string pretty_name;   // PRETTY_NAME, empty when not given
};

// /etc/os-release, falling back to /usr/lib/os-release; neither there gives the defaults, one
// there that cannot be read is an error.
std::expected<OsRelease, std::string> read_os_release(const std::filesystem::path& root);

// Below `root`: root / "proc/cpuinfo" for "/proc/cpuinfo".
std::filesystem::path below_root(const std::filesystem::path& root, std::string_view absolute);

}  // namespace kembry::platform
