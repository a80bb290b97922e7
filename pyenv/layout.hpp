#pragma once
// Where the Transformers environments live below the environments root, the fixed table of
// the two environments and the default dependency profile.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kembry::pyenv {

struct TransformersProfile {
  const char* id;  // also the kind
  const char* name;
  const char* source;
};
inline constexpr TransformersProfile kTransformersProfiles[] = {
    {"stable", "Transformers Stable", "pypi"},
    {"development", "Transformers Development", "git"},
};

// The exact id, byte for byte; anything else is no profile.
const TransformersProfile* find_transformers_profile(std::string_view id);

inline constexpr std::string_view kDefaultDependencyProfile = "multimodal-windows-v1";

// Given to pip in this order, without pins.
inline constexpr std::array<std::string_view, 28> kDefaultDependencyPackages = {
    "accelerate", "safetensors", "huggingface_hub", "tokenizers", "peft", "numpy", "packaging",
    "pyyaml", "regex", "requests", "scipy", "pillow", "timm", "einops", "opencv-python-headless",
    "soundfile", "librosa", "soxr", "av", "sentencepiece", "protobuf", "tiktoken", "fastapi",
    "uvicorn", "pydantic", "python-multipart", "jinja2", "psutil"};

// The same list as the installed-package metadata spells it.
std::array<std::string_view, 28> default_dependency_distributions();

// T: <environments root>/transformers
std::filesystem::path transformers_dir(const std::filesystem::path& environments_root);
// I: T/instances/<id>
std::filesystem::path transformers_instance_dir(const std::filesystem::path& environments_root, std::string_view id);
// V: I/venv
std::filesystem::path transformers_venv_dir(const std::filesystem::path& instance_dir);
// Q: V/bin/python, launched as the venv link itself (its target is the base interpreter)
std::filesystem::path transformers_venv_python(const std::filesystem::path& instance_dir);
std::filesystem::path transformers_manifest_path(const std::filesystem::path& instance_dir);
// T/python-runtime, shared by both environments
std::filesystem::path python_runtime_root(const std::filesystem::path& transformers);
// T/runtime, the model server script's folder
std::filesystem::path transformers_server_dir(const std::filesystem::path& transformers);

// The environments root as the commands accept it: trimmed, and absolute, so nothing ever
// resolves against the process's working folder.
std::expected<std::filesystem::path, std::string> checked_environments_root(std::string_view root);

}  // namespace kembry::pyenv
