#pragma once
// The official model library: library.json (the service's bytes, unchanged) and the record of
// the last synchronisation, library.meta.json, in the models root.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/file_ops.hpp"

namespace kembry::core {
struct Endpoints;
}

namespace kembry::models {

inline constexpr std::uint64_t kModelLibraryLimit = 10 * 1024 * 1024;

struct ModelLibraryPaths {
  std::filesystem::path library;
  std::filesystem::path meta;
};

// The root (trimmed) must be absolute; it is created.
std::expected<ModelLibraryPaths, std::string> model_library_paths(std::string_view model_root);

std::expected<void, std::string> validate_model_library(const json& document);

// Whole Unix seconds in decimal; "0" at or before 1970.
std::string sync_time_text(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

json default_model_library();
json library_meta(const json& library, std::string_view source_url, std::string_view synced_at);

std::expected<json, std::string> get_model_library(std::string_view model_root);
std::expected<json, std::string> get_model_library_meta(std::string_view model_root);

// Puts the new pair in place: both written to temporary files, the old pair moved to backups,
// the new files renamed in, the backups restored on any failure.
std::expected<void, std::string> install_model_library(const ModelLibraryPaths& paths, std::string_view library_bytes,
                                                       const json& meta, FileOps& ops = real_file_ops());

// The whole request, body included.
inline constexpr std::chrono::milliseconds kModelLibraryTimeout{45'000};

// Downloads, validates and installs; the reply {library, meta}.
std::expected<json, std::string> sync_model_library(std::string_view model_root, const core::Endpoints& endpoints,
                                                    FileOps& ops = real_file_ops(),
                                                    std::chrono::milliseconds timeout = kModelLibraryTimeout);

// The steps after the download (parse, validation, paths, meta, install), on the body bytes.
std::expected<json, std::string> install_downloaded_library(std::string_view model_root, std::string_view body,
                                                            std::string_view source_url, FileOps& ops);

}  // namespace kembry::models
