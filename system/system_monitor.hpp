#pragma once
// One live sample of the machine for the monitor page: processor and memory load, NVIDIA GPU
// figures and the largest running AI processes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "system/system_sources.hpp"
#include "platform/proc_table.hpp"

namespace kembry::system {

struct GpuUsage {
  std::string name;
  std::optional<double> utilization_percent;
  std::optional<double> memory_used_gb;
  std::optional<double> memory_total_gb;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<double> power_limit_w;
};

struct AiProcessUsage {
  std::uint32_t pid = 0;
  std::string name;
  float cpu_usage = 0;  // percent of one processor
  double memory_gb = 0;
};

struct SystemMonitorSnapshot {
  double cpu_usage_percent = 0;
  double ram_used_gb = 0;
  double ram_total_gb = 0;
  double ram_usage_percent = 0;
  std::vector<GpuUsage> gpus;
  std::vector<AiProcessUsage> ai_processes;
  bool gpu_monitor_supported = false;
  std::uint64_t timestamp = 0;
};

ordered_json to_json(const SystemMonitorSnapshot& snapshot);

// The name, with ASCII capitals folded, holds one of the AI keywords.
bool is_ai_process_name(std::string_view name);
// The processes of the table whose names match, in table order.
std::vector<platform::ProcessName> select_ai_processes(const std::vector<platform::ProcessName>& table);
// Largest memory first; equal memory keeps table order.
void sort_ai_processes(std::vector<AiProcessUsage>& processes);

// One field of a usage row: trailing "W"s and white space dropped; empty, "N/A" and "[N/A]"
// and anything that is not a decimal number give nothing.
std::optional<double> parse_smi_number(std::string_view field);
// One row of the usage query; nullopt for fewer than seven fields.
std::optional<GpuUsage> parse_gpu_monitor_row(std::string_view line);

// Reads the processor counters and the process table, pauses, reads the counters again, so
// both the machine's and each process's processor use cover the pause; then runs nvidia-smi.
// Fails when memory, processor counters or the process table cannot be read.
std::expected<SystemMonitorSnapshot, std::string> take_system_monitor(const SystemSources& sources);

}  // namespace kembry::system
