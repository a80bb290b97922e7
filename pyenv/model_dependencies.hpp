#pragma once
// The two dependency steps of a Transformers model start: the web service's own packages, and
// the model's missing modules, installed only from an allow-list and only with the user's
// consent ("KEMBRY_CONFIRM_INSTALL:" in the error text asks for it).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyenv/settings.hpp"

namespace kembry::pyenv {

inline constexpr std::string_view kConfirmInstallMarker = "KEMBRY_CONFIRM_INSTALL:";

// Module → pip package, in the order they are tested.
inline constexpr std::pair<std::string_view, std::string_view> kDependencyAllowList[] = {
    {"decord", "decord"},           {"lmdb", "lmdb"},       {"timm", "timm"},
    {"einops", "einops"},           {"sentencepiece", "sentencepiece"},
    {"google", "protobuf"},         {"cv2", "opencv-python-headless"},
    {"av", "av"},                   {"librosa", "librosa"}, {"soundfile", "soundfile"},
    {"scipy", "scipy"},             {"ftfy", "ftfy"},       {"yaml", "pyyaml"},
    {"regex", "regex"},             {"sklearn", "scikit-learn"},
    {"safetensors", "safetensors"},
};

inline constexpr std::string_view kWebServicePackages[] = {"fastapi", "uvicorn", "pillow", "soundfile"};

struct MissingDependencies {
  std::vector<std::string> packages;  // allow-listed, mapped, each once
  std::vector<std::string> unlisted;  // module names outside the allow-list, each once
};

// The marker line's rest: split at ",", empty pieces dropped, compared exactly.
MissingDependencies plan_missing_dependencies(std::string_view marker_rest);

// fastapi, uvicorn, pillow and soundfile through the index selection, progress 8 to 25.
std::expected<void, std::string> ensure_web_service_dependencies(const PyEnvContext& ctx,
                                                                 const std::filesystem::path& python);

// Success when the model's processor loads, or everything it misses is installed (with
// consent) and the recheck finds nothing missing. Without consent the error is
// "KEMBRY_CONFIRM_INSTALL:" and the packages.
std::expected<void, std::string> check_model_dependencies(const PyEnvContext& ctx,
                                                          const std::filesystem::path& python,
                                                          const std::filesystem::path& model_folder,
                                                          bool trust_remote_code, bool install_missing);

}  // namespace kembry::pyenv
