#pragma once
// What the build choices need to know about the graphics hardware. The choices are pure
// functions of these facts; the probes that fill them are separate.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/nvidia.hpp"

namespace kembry::engines {

// detect_nvidia_gpus' record: {summary, detected, driver_major}.
using NvidiaFacts = system::NvidiaGpu;

struct GpuFacts {
  NvidiaFacts nvidia;
  std::optional<std::string> amd_line;  // looked for only when no NVIDIA GPU was detected
};

// The first line (trimmed) naming an AMD GPU: it contains "amd", "radeon",
// "advanced micro devices" or "ati " in any ASCII letter case.
std::optional<std::string> first_amd_line(const std::vector<std::string>& lines);

// Display controllers (PCI class 0x03) of vendor 0x1002 under `sysfs_root`/bus/pci/devices,
// each described by `describe(slot)` (lspci's vendor and device names) or "AMD [1002:dddd]";
// then first_amd_line over them.
using PciNamer = std::function<std::optional<std::string>(const std::string& slot)>;
std::optional<std::string> probe_amd_gpu(const std::filesystem::path& sysfs_root, const PciNamer& describe);

// Names from `lspci -mm -s SLOT` (vendor and device), with a time-out; nullopt when lspci is
// missing or fails.
std::optional<std::string> lspci_name(const std::string& slot);

}  // namespace kembry::engines
