#pragma once
// Installing or updating one Transformers environment: runtime, virtual environment, pip,
// PyTorch, the default profile, Transformers, verification and manifest.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "pyenv/settings.hpp"
#include "pyenv/transformers_status.hpp"

namespace kembry::pyenv {

// The verification run's answer: its JSON object, or the text that ends the installation.
std::expected<json, std::string> interpret_install_verification(const platform::ProcessResult& run);

// The address of the source archive of one commit.
std::string transformers_archive_address(const core::Endpoints& endpoints, std::string_view commit);

// The body of install_transformers_environment; replies the environment's live status.
std::expected<TransformersEnvironmentStatus, std::string> run_transformers_install(const PyEnvContext& ctx,
                                                                                   std::string_view environments_root,
                                                                                   std::string_view environment_id);

}  // namespace kembry::pyenv
