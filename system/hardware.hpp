#pragma once
// Hardware information for the hardware page, and the process-wide hardware profile that the
// model runtime hands to the Transformers server.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "system/system_sources.hpp"

namespace kembry::system {

struct DiskInfo {
  std::string name;  // the volume label, empty when it has none
  std::string mount_point;
  double total_gb = 0;
  double available_gb = 0;
};

struct GpuInfo {
  std::string name;
  double memory_total_gb = 0;
  double memory_used_gb = 0;
  double memory_free_gb = 0;
  std::string driver_version;
};

struct HardwareInfo {
  std::string cpu_name;
  std::uint64_t cpu_cores = 0;
  std::uint64_t cpu_threads = 0;
  std::uint64_t cpu_frequency_mhz = 0;
  double ram_total_gb = 0;
  double ram_used_gb = 0;
  double ram_available_gb = 0;
  std::vector<DiskInfo> disks;
  std::vector<GpuInfo> gpus;
  std::string os_name;
  std::string os_version;
};

struct HardwareProfile {
  std::uint64_t cpu_cores = 0;
  std::uint64_t cpu_threads = 0;
  std::uint64_t ram_total_bytes = 0;
  std::vector<std::uint64_t> gpu_total_bytes;  // one per GPU, in detection order
  bool operator==(const HardwareProfile&) const = default;
};

ordered_json to_json(const HardwareInfo& info);

// One line of "--query-gpu=name,memory.total,memory.used,memory.free,driver_version
// --format=csv,noheader,nounits" output; nullopt for fewer than five fields or a memory field
// that is not a number.
std::optional<GpuInfo> parse_nvidia_smi_line(std::string_view line);

// Gibibytes back to bytes: the fraction dropped, negative and not-a-number as 0, too large as
// the largest value.
std::uint64_t gib_to_bytes(double gib);

HardwareProfile profile_from(const HardwareInfo& info);

// A fresh reading of the machine. Blocking (runs nvidia-smi). Fails when the processor,
// memory, mount or system description cannot be read: a machine read as zeros is no answer.
std::expected<HardwareInfo, std::string> collect_hardware_info(const SystemSources& sources);

// The set-once profile and the lock that serialises whole detections.
class HardwareProfileCell {
 public:
  // Detects, and fills the cell when it is still empty and the detection succeeded.
  std::expected<HardwareInfo, std::string> run_hardware_detection(const SystemSources& sources);
  // A copy of the profile, detecting first when the cell is still empty.
  std::expected<HardwareProfile, std::string> build_hardware_profile(const SystemSources& sources);

 private:
  std::mutex lock_;
  std::optional<HardwareProfile> profile_;
};

// The process's own cell; it lives as long as the process.
HardwareProfileCell& hardware_profile_cell();

// The process's profile, detected on this machine at first use. Blocking; run it off the
// command thread.
std::expected<HardwareProfile, std::string> build_hardware_profile();

}  // namespace kembry::system
