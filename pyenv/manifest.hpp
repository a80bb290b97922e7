#pragma once
// environment.json of one Transformers environment: written by the installation, read by the
// listings and the model start.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json_text.hpp"
#include "pyenv/layout.hpp"

namespace kembry::pyenv {

struct TransformersEnvironmentManifest {
  bool cuda_available = false;
  std::string id;
  std::string installed_at;
  std::string name;
  std::string python;
  std::optional<std::string> revision;  // the installed commit (development); none for stable
  std::string source;
  std::string torch_version;
  std::string torchaudio_version;
  std::string torchvision_version;
  std::string transformers_version;
};

// The verification's values (a JSON object, else every version "unknown" and no CUDA), the
// profile row, the interpreter, the installed commit and the time of writing.
TransformersEnvironmentManifest build_transformers_manifest(const json& verification, const TransformersProfile& profile,
                                                            const std::filesystem::path& python,
                                                            std::optional<std::string> revision,
                                                            std::string installed_at);

// The 15 keys, sorted; dependencies_complete is always true because the file is written only
// after a complete verification.
json to_json(const TransformersEnvironmentManifest& manifest);

// Pretty text without a final line break, written in place. Error: "保存环境清单失败：{}".
std::expected<void, std::string> write_transformers_manifest(const std::filesystem::path& path,
                                                             const TransformersEnvironmentManifest& manifest);

// A JSON object in every case: a missing, unreadable or invalid file, or one that is not an
// object, reads as an object with no keys.
json read_manifest_object(const std::filesystem::path& path);

// Readers take a key only when it has the expected JSON type; otherwise it is absent.
std::string manifest_text(const json& manifest, const char* key);
bool manifest_flag(const json& manifest, const char* key);

}  // namespace kembry::pyenv
