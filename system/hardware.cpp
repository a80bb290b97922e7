/*
 * Takes one reading of the machine and turns it into page JSON or into the smaller profile kept
 * once per process. collect_hardware_info reads processor, memory, mount table and system
 * description through the platform readers and fails on the first one that cannot be read; it then
 * adds the disks and, when nvidia-smi runs, one GPU for each line that parses. profile_from keeps
 * only counts and byte totals. HardwareProfileCell holds its lock across a whole detection, and
 * the first detection that succeeds sets the profile for the rest of the process; later detections
 * never change it.
 */
#include "system/hardware.hpp"

#include <cmath>
#include <limits>

#include "platform/sysinfo.hpp"
#include "platform/utf8.hpp"
#include "platform/volumes.hpp"

namespace kembry::system {
namespace {

// Binary gigabyte: every *_gb figure is bytes divided by this, and gib_to_bytes multiplies by it
// again.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::string hardware_read_failure(const std::string& cause) { return "无法读取硬件信息：" + cause; }

}  // namespace

// ordered_json keeps keys in insertion order, so the page receives fields in the order set below;
// disks and gpus are always arrays, empty when nothing was found.
ordered_json to_json(const HardwareInfo& info) {
  ordered_json disks = ordered_json::array();
  for (const auto& d : info.disks) {
    ordered_json j;
    j["name"] = d.name;
    j["mount_point"] = d.mount_point;
    j["total_gb"] = d.total_gb;
    j["available_gb"] = d.available_gb;
    disks.push_back(std::move(j));
  }
  ordered_json gpus = ordered_json::array();
  for (const auto& g : info.gpus) {
    ordered_json j;
    j["name"] = g.name;
    j["memory_total_gb"] = g.memory_total_gb;
    j["memory_used_gb"] = g.memory_used_gb;
    j["memory_free_gb"] = g.memory_free_gb;
    j["driver_version"] = g.driver_version;
    gpus.push_back(std::move(j));
  }
  ordered_json j;
  j["cpu_name"] = info.cpu_name;
  j["cpu_cores"] = info.cpu_cores;
  j["cpu_threads"] = info.cpu_threads;
  j["cpu_frequency_mhz"] = info.cpu_frequency_mhz;
  j["ram_total_gb"] = info.ram_total_gb;
  j["ram_used_gb"] = info.ram_used_gb;
  j["ram_available_gb"] = info.ram_available_gb;
  j["disks"] = std::move(disks);
  j["gpus"] = std::move(gpus);
  j["os_name"] = info.os_name;
  j["os_version"] = info.os_version;
  return j;
}

std::optional<GpuInfo> parse_nvidia_smi_line(std::string_view line) {
  auto f = nvidia_smi_fields(line);
  // Fields after the fifth are ignored; a line with fewer fields, such as a blank one, gives no
  // GPU.
  if (f.size() < 5) return std::nullopt;
  auto total = parse_decimal(f[1]), used = parse_decimal(f[2]), free = parse_decimal(f[3]);
  if (!total || !used || !free) return std::nullopt;
  // The three memory values are divided by 1024 into the *_gb fields, e.g. 24576 becomes 24.0.
  return GpuInfo{std::string(f[0]), *total / 1024, *used / 1024, *free / 1024, std::string(f[4])};
}

std::uint64_t gib_to_bytes(double gib) {
  // For example, 1.5 gives 1610612736.
  double bytes = gib * kGiB;
  // Zero, negative values (negative infinity included) and NaN all give 0.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The cast drops the fraction.
  return static_cast<std::uint64_t>(bytes);
}

HardwareProfile profile_from(const HardwareInfo& info) {
  HardwareProfile p;
  p.cpu_cores = info.cpu_cores;
  p.cpu_threads = info.cpu_threads;
  p.ram_total_bytes = gib_to_bytes(info.ram_total_gb);
  for (const auto& g : info.gpus) p.gpu_total_bytes.push_back(gib_to_bytes(g.memory_total_gb));
  return p;
}

std::expected<HardwareInfo, std::string> collect_hardware_info(const SystemSources& sources) {
  // The reads run in this order, and the first failure is returned under the shared prefix; later
  // reads are not attempted.
  auto cpu = platform::read_cpu_info(sources.root);
  if (!cpu) return std::unexpected(hardware_read_failure(cpu.error()));
  auto mem = platform::read_memory_info(sources.root);
  if (!mem) return std::unexpected(hardware_read_failure(mem.error()));
  auto mounts = platform::read_mount_table(sources.root);
  if (!mounts) return std::unexpected(hardware_read_failure(mounts.error()));
  auto os = platform::read_os_release(sources.root);
  if (!os) return std::unexpected(hardware_read_failure(os.error()));

  HardwareInfo info;
  info.cpu_threads = cpu->logical;
  // With no logical processors counted, a fixed placeholder name and 0 MHz are reported instead of
  // whatever was read.
  info.cpu_name = cpu->logical == 0 ? "未知处理器" : text::lossy_utf8(cpu->brand);
  info.cpu_frequency_mhz = cpu->logical == 0 ? 0 : cpu->frequency_mhz;
  // Physical cores when the reader reports them, otherwise the thread count.
  info.cpu_cores = cpu->physical_cores.value_or(cpu->logical);

  info.ram_total_gb = static_cast<double>(mem->total_bytes) / kGiB;
  info.ram_available_gb = static_cast<double>(mem->available_bytes) / kGiB;
  info.ram_used_gb = static_cast<double>(mem->total_bytes - mem->available_bytes) / kGiB;

  for (const auto& d : platform::list_disks(sources.root, *mounts, sources.volume_space)) {
    info.disks.push_back({d.label, text::path_text(d.mount_point), static_cast<double>(d.space.total_bytes) / kGiB,
                          static_cast<double>(d.space.available_bytes) / kGiB});
  }

  // A missing, failing or hanging nvidia-smi leaves gpus empty rather than failing the whole
  // reading.
  if (auto out = run_nvidia_smi(sources.nvidia_smi, {"--query-gpu=name,memory.total,memory.used,memory.free,driver_version",
                                                     "--format=csv,noheader,nounits"})) {
    for (auto line : nvidia_smi_lines(*out)) {
      if (auto gpu = parse_nvidia_smi_line(line)) info.gpus.push_back(std::move(*gpu));
    }
  }

  info.os_name = text::lossy_utf8(os->name);
  info.os_version = text::lossy_utf8(os->pretty_name);
  return info;
}

std::expected<HardwareInfo, std::string> HardwareProfileCell::run_hardware_detection(const SystemSources& sources) {
  // The lock is held through collect_hardware_info, nvidia-smi included, so a second caller waits
  // for the whole detection.
  std::lock_guard guard(lock_);
  auto info = collect_hardware_info(sources);
  // The fresh reading is always returned, but the profile is set only while the cell is empty.
  if (info && !profile_) profile_ = profile_from(*info);
  return info;
}

std::expected<HardwareProfile, std::string> HardwareProfileCell::build_hardware_profile(const SystemSources& sources) {
  std::lock_guard guard(lock_);
  if (!profile_) {
    auto info = collect_hardware_info(sources);
    // A failed detection leaves the cell empty, so the next call tries again.
    if (!info) return std::unexpected(info.error());
    profile_ = profile_from(*info);
  }
  return *profile_;
}

HardwareProfileCell& hardware_profile_cell() {
  // Function-local static: built on the first call, with initialisation that is safe under
  // concurrent first calls.
  static HardwareProfileCell cell;
  return cell;
}

std::expected<HardwareProfile, std::string> build_hardware_profile() {
  return hardware_profile_cell().build_hardware_profile(SystemSources{});
}

}  // namespace kembry::system
