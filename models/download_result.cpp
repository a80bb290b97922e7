/*
 * Builds the JSON records the front end receives for a finished download and for its progress, and
 * sends progress events. It computes a running percent that is capped below 100. It also turns the
 * caller's optional expected SHA-256 text into either no check, a 64-character hex digest, or an
 * error.
 */
#include "models/download_result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "models/ascii.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {

ordered_json DownloadResult::to_json() const {
  ordered_json out = ordered_json::object();
  out["status"] = status;
  // A missing path becomes JSON null rather than being left out, so the key is always present.
  out["path"] = path ? ordered_json(*path) : ordered_json(nullptr);
  out["downloaded"] = downloaded;
  return out;
}

ordered_json ModelDownloadProgress::to_json() const {
  ordered_json out = ordered_json::object();
  out["key"] = key;
  out["model_id"] = model_id;
  out["resource_id"] = resource_id;
  out["resource_type"] = resource_type;
  out["downloaded"] = downloaded;
  out["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
  out["percent"] = percent ? ordered_json(*percent) : ordered_json(nullptr);
  out["bytes_per_second"] = bytes_per_second;
  out["path"] = path;
  return out;
}

void emit_model_download_progress(core::EventSink* events, const ModelDownloadProgress& progress) {
  // Without a sink no progress is reported.
  if (!events) return;
  try {
    events->emit(kModelDownloadProgressEvent, progress.to_json());
  } catch (...) {
  }
}

std::optional<std::uint8_t> running_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // With no or zero total there is no percent, which also avoids dividing by zero.
  if (!total || *total == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of overflowing. For example, downloaded 50 and total 200 gives 5000 / 200 =
  // 25.
  std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  // Capped at 99, even when downloaded exceeds total.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(99, scaled / *total));
}

std::string normalize_expected_sha256(std::string_view text) {
  std::string_view rest = text::trim_unicode(text);
  while (rest.size() >= 7 && ascii_lower(rest.substr(0, 7)) == "sha256:") rest.remove_prefix(7);
  return ascii_lower(rest);
}

std::optional<std::string> accept_sha256_hex(std::string_view text) {
  // Exactly 64 hex digits in either case; anything else is rejected.
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  return std::string(text);
}

std::expected<std::optional<std::string>, std::string> expected_sha256_digest(const std::optional<std::string>& argument) {
  if (!argument) return std::nullopt;
  auto normalized = normalize_expected_sha256(*argument);
  // An absent argument, or one left empty after trimming and stripping the prefixes, means no
  // check.
  if (normalized.empty()) return std::nullopt;
  if (auto digest = accept_sha256_hex(normalized)) return digest;
  // The error quotes the argument as received, not its normalized form.
  return std::unexpected(fmt::format("SHA-256 校验值格式无效：{}", *argument));
}

}  // namespace kembry::models
