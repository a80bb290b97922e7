#pragma once
// The official environment: recommending the build for this machine and installing it.
#include <expected>
#include <string>

#include "engines/install_result.hpp"
#include "engines/official_release.hpp"
#include "engines/services.hpp"

namespace kembry::engines {

// Reads GitHub's newest releases and probes the GPU.
std::expected<LlamaReleaseRecommendation, std::string> get_llama_cpp_release(Services& services);

struct OfficialInstallRequest {
  std::string asset_url;
  std::string asset_name;
  std::string version;
  std::string install_root;
};

// Downloads and unpacks the asset (and its CUDA companion) in a staging folder, swaps it in as
// llama.cpp/runtime with the previous runtime kept until the manifest pair is written.
std::expected<InstallResult, std::string> install_llama_cpp(Services& services, const OfficialInstallRequest& request);

}  // namespace kembry::engines
