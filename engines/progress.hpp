#pragma once
// The progress payload of the three environment events and its throttle.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace kembry::engines {

inline constexpr std::string_view kLlamaInstallEvent = "llama-install-progress";
inline constexpr std::string_view kSpecialInstallEvent = "special-llama-install-progress";
inline constexpr std::string_view kCustomImportEvent = "custom-llama-import-progress";

struct DownloadProgress {
  std::uint8_t percent = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_second = 0;
  std::string message;
};

ordered_json to_json(const DownloadProgress& p);

// done × 100 / total without overflow, capped at 99; 0 when total is 0.
std::uint8_t running_percent(std::uint64_t done, std::uint64_t total);

// bytes ÷ seconds (at least 0.001 s), saturating.
std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds);

// Emit errors never stop an operation; a null sink sends nothing.
void emit_download_progress(core::EventSink* events, std::string_view event, const DownloadProgress& payload);

// One "llama-install-progress" event for a step that is not a download.
void emit_install_step(core::EventSink* events, std::uint64_t downloaded, std::uint64_t total,
                       const std::string& message);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock real_steady_clock();

}  // namespace kembry::engines
