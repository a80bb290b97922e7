/*
 * Builds the progress payload, turns byte counts into a percentage and a rate, and sends events
 * through an optional sink.
 */
#include "engines/progress.hpp"

#include <limits>

namespace kembry::engines {

ordered_json to_json(const DownloadProgress& p) {
  ordered_json j;
  j["percent"] = p.percent;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["bytes_per_second"] = p.bytes_per_second;
  j["message"] = p.message;
  return j;
}

std::uint8_t running_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Saturating the product keeps huge counts from wrapping, and the cap holds 100 back while work
  // runs: 50 of 200 bytes gives 25.
  std::uint64_t product = done > max / 100 ? max : done * 100;
  std::uint64_t percent = product / total;
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds) {
  // The 0.001 s floor avoids division by zero, the negated comparison sends NaN to 0, and rates at
  // or past 2^64 saturate.
  double rate = static_cast<double>(bytes) / (seconds < 0.001 ? 0.001 : seconds);
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

void emit_download_progress(core::EventSink* events, std::string_view event, const DownloadProgress& payload) {
  if (!events) return;
  // Any exception from the sink is swallowed here.
  try {
    events->emit(event, to_json(payload));
  } catch (...) {
  }
}

void emit_install_step(core::EventSink* events, std::uint64_t downloaded, std::uint64_t total,
                       const std::string& message) {
  emit_download_progress(events, kLlamaInstallEvent,
                         {running_percent(downloaded, total), downloaded, total, 0, message});
}

SteadyClock real_steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace kembry::engines
