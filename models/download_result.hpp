#pragma once
// The reply of a model download, its progress event and the expected-digest rules.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace kembry::models {

inline constexpr std::string_view kModelDownloadProgressEvent = "model-download-progress";

struct DownloadResult {
  std::string status;  // "completed", "paused" or "cancelled"
  std::optional<std::string> path;
  std::uint64_t downloaded = 0;

  static DownloadResult completed(std::string path, std::uint64_t size) { return {"completed", std::move(path), size}; }
  static DownloadResult paused(std::uint64_t downloaded) { return {"paused", std::nullopt, downloaded}; }
  static DownloadResult cancelled() { return {"cancelled", std::nullopt, 0}; }
  ordered_json to_json() const;
};

struct ModelDownloadProgress {
  std::string key;
  std::string model_id;
  std::string resource_id;
  std::string resource_type;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint8_t> percent;
  std::uint64_t bytes_per_second = 0;
  std::string path;
  ordered_json to_json() const;
};

// Failures of the sink are ignored: progress never fails a download.
void emit_model_download_progress(core::EventSink* events, const ModelDownloadProgress& progress);

// downloaded × 100 / total, the product saturating, capped at 99; none without a total or for 0.
std::optional<std::uint8_t> running_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Trimmed, every leading "sha256:" removed whatever its letter case, lower-cased.
std::string normalize_expected_sha256(std::string_view text);

// Exactly 64 ASCII hex digits, else none.
std::optional<std::string> accept_sha256_hex(std::string_view text);

// None for an absent or empty digest (listings send empty ones); a value that is present but
// not a digest is refused before anything is downloaded, so verification is never skipped
// silently.
std::expected<std::optional<std::string>, std::string> expected_sha256_digest(const std::optional<std::string>& argument);

}  // namespace kembry::models
