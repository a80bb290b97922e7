#pragma once
// Resumable, verified download of one model resource into the model store.
//
// The body goes straight into "<final>.part" and is hashed on the way (a resumed download
// hashes the kept prefix first), so verification needs no second pass over the file. The
// first response's validator (a strong ETag, else Last-Modified) is kept beside the partial
// file and sent as If-Range, so a file that changed on the server starts over instead of
// being spliced onto the old prefix.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "models/download_control.hpp"
#include "models/download_result.hpp"
#include "platform/file_names.hpp"

namespace kembry::models {

inline constexpr std::string_view kDownloadUserAgent = "Kembry/0.1 (model resource download)";

struct DownloadRequest {
  std::string models_path;
  std::string model_id;
  std::string resource_id;
  std::string url;
  std::string filename;
  std::string resource_type;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  // The call's place among the queued ones, when it was queued through the dispatcher.
  std::shared_ptr<QueuedDownload> queued;
};

// Intervals and limits; tests shorten them.
struct DownloadTiming {
  std::chrono::milliseconds head_poll{100};       // control checks while the head is pending
  std::chrono::milliseconds chunk_poll{150};      // control checks while the body is pending
  std::chrono::milliseconds event_interval{100};  // at most ten progress events a second
  std::chrono::milliseconds speed_sample{500};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{86'400'000};
  std::chrono::milliseconds idle_timeout{120'000};  // no byte for this long: the connection broke
};

struct DownloadEnvironment {
  std::shared_ptr<DownloadControlState> controls;
  core::EventSink* events = nullptr;
  std::string huggingface_origin;
  std::string extra_ca_file;
  DownloadTiming timing;
};

std::expected<DownloadResult, std::string> download_model_resource(const DownloadEnvironment& env,
                                                                   const DownloadRequest& request);

// "<partial>.resume.json": the validator of the response that started the partial file.
inline std::filesystem::path resume_record_path(const std::filesystem::path& partial_path) {
  return platform::derived_path(partial_path, "", ".resume.json");
}

// Removes what a killed download leaves beside the final path: after its final rename, the
// partial file's lock file and resume record (not while the partial file exists: a paused
// download keeps its record); during a write of the record, that write's temporary. Nothing
// while a live download holds the lock. The caller holds the model's write lock (model_lock.hpp).
void sweep_download_leftovers(const std::filesystem::path& final_path);
// Whether there is anything for sweep_download_leftovers to look at; only reads.
bool has_download_leftovers(const std::filesystem::path& final_path);

}  // namespace kembry::models
