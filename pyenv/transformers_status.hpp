#pragma once
// The record every Transformers environment listing replies with, and the file-only listing.
#include <filesystem>
#include <string>

#include "app/json_text.hpp"

namespace kembry::pyenv {

struct TransformersEnvironmentStatus {
  std::string id;
  std::string name;
  std::string kind;
  bool installed = false;
  std::string path;
  std::string python;
  std::string transformers_version;
  std::string torch_version;
  bool cuda_available = false;
  std::string source;
  std::string detail;
  std::string latest_version;
  bool update_available = false;
  std::string installed_revision;
};

ordered_json to_json(const TransformersEnvironmentStatus& status);

struct TransformersProfile {
  const char* id;
  const char* name;
  const char* source;
};
inline constexpr TransformersProfile kTransformersProfiles[] = {
    {"stable", "Transformers Stable", "pypi"},
    {"development", "Transformers Development", "git"},
};

std::filesystem::path transformers_instance_dir(const std::filesystem::path& environments_root, std::string_view id);
std::filesystem::path transformers_venv_python(const std::filesystem::path& instance_dir);

// Built from files alone: no process, no network.
TransformersEnvironmentStatus cached_transformers_status(const std::filesystem::path& environments_root,
                                                         const TransformersProfile& profile);

}  // namespace kembry::pyenv
