#pragma once
// nvidia-smi, the one source of NVIDIA GPU facts, and the probe the environment pages use to
// choose a build.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::system {

struct NvidiaSmi {
  std::string program = "nvidia-smi";  // a path, or a name looked up on PATH
  // A wedged driver can leave nvidia-smi hanging; past this it is killed and counts as absent.
  std::chrono::milliseconds timeout{10'000};
};

// Standard output (lossy UTF-8) of a run that exited with 0; nullopt when the tool cannot start,
// fails or hangs.
std::optional<std::string> run_nvidia_smi(const NvidiaSmi& tool, std::vector<std::string> args);

// Lines end at "\n" with a "\r" before it removed; a last line without "\n" counts, an empty
// remainder after the last "\n" does not.
std::vector<std::string_view> nvidia_smi_lines(std::string_view output);

// Splits at every "," and trims Unicode white space from each field.
std::vector<std::string_view> nvidia_smi_fields(std::string_view line);

// A decimal floating-point number taking the whole text, with an optional sign.
std::optional<double> parse_decimal(std::string_view text);

struct NvidiaGpu {
  std::string summary;  // "{name}，驱动版本 {driver}", empty when nothing was detected
  bool detected = false;
  std::uint32_t driver_major = 0;
};

// The first line of "--query-gpu=name,driver_version --format=csv,noheader" output.
NvidiaGpu parse_nvidia_probe(std::string_view output);

// Describes the first NVIDIA GPU. Blocking; never fails (not detected on any failure).
NvidiaGpu detect_nvidia_gpus();
NvidiaGpu detect_nvidia_gpus(const NvidiaSmi& tool);

}  // namespace kembry::system
