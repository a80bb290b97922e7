#pragma once
// The process table and processor time counters of /proc, below an injectable root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::platform {

// Aggregate processor time since boot, in clock ticks, over all online processors.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle and waiting for I/O
  unsigned processors = 0;  // "cpuN" lines
};

std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// An error when /proc/stat cannot be read or has no "cpu" line.
std::expected<CpuTimes, std::string> read_cpu_times(const std::filesystem::path& root);

struct ProcessName {
  std::uint32_t pid = 0;
  std::string name;
};

// Every process, in pid order. The name is the executable's file name; when the executable
// link cannot be read (kernel threads, other users' processes) it is the kernel's short name.
// An error when /proc cannot be listed.
std::expected<std::vector<ProcessName>, std::string> read_process_names(const std::filesystem::path& root);

struct ProcessTimes {
  std::uint64_t cpu_ticks = 0;   // user + system
  std::uint64_t start_time = 0;  // ticks after boot; tells a reused pid apart
};

std::optional<ProcessTimes> parse_process_stat(std::string_view text);
// The parent's pid in a stat text.
std::optional<std::uint32_t> parse_process_parent(std::string_view text);
// The processes whose parent is `parent`; those gone meanwhile are left out.
std::vector<std::uint32_t> read_child_pids(const std::filesystem::path& root, std::uint32_t parent);
std::optional<ProcessTimes> read_process_times(const std::filesystem::path& root, std::uint32_t pid);
// Resident set in bytes (statm's resident pages times the page size).
std::optional<std::uint64_t> read_process_resident_bytes(const std::filesystem::path& root, std::uint32_t pid,
                                                         std::uint64_t page_size);

// The target of the process's executable link; nullopt when it cannot be read.
std::optional<std::string> read_process_executable(const std::filesystem::path& root, std::uint32_t pid);

// The TCP ports the process listens on (IPv4 and IPv6), read from its descriptors and its
// network namespace's socket tables.
std::vector<std::uint16_t> read_listening_ports(const std::filesystem::path& root, std::uint32_t pid);

std::uint64_t system_page_size();

}  // namespace kembry::platform
