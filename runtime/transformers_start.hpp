#pragma once
// start_transformers_model: request checks, model folder checks, choice of the Transformers
// environment that reads the model's architecture, dependency steps, then the launch.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_text.hpp"
#include "runtime/run_state.hpp"
#include "runtime/transformers_launch.hpp"
#include "runtime/transformers_request.hpp"

namespace kembry::runtime {

// The dependency steps of the environment package layer; tests replace them.
struct TransformersDependencySteps {
  std::function<std::expected<void, std::string>(const std::filesystem::path& python)> ensure_web_service;
  std::function<std::expected<void, std::string>(const std::filesystem::path& python,
                                                 const std::filesystem::path& model_folder, bool trust_remote_code,
                                                 bool install_missing)>
      check_model;
};

struct TransformersStartOptions {
  TransformersLaunchOptions launch;
  // A Python probe (architecture, import test) that runs longer is killed and counts as failed.
  std::chrono::milliseconds probe_timeout = std::chrono::minutes(2);
};

// The one-line architecture probe run with "-c"; the model folder is its first argument.
std::string architecture_probe_script(bool trust_remote_code);

// Candidates in order; each failed one adds one reason line. Replies the environment id and
// the interpreter to run (the venv's own bin/python inside the canonical bin folder).
std::expected<std::pair<std::string, std::filesystem::path>, std::string> choose_transformers_environment(
    const std::vector<std::string>& candidates, const std::filesystem::path& environments_root,
    const std::filesystem::path& model_folder, bool trust_remote_code, std::chrono::milliseconds probe_timeout);

std::expected<ordered_json, std::string> start_transformers_model(RunState& state,
                                                                  const TransformersStartRequest& request,
                                                                  const TransformersDependencySteps& steps,
                                                                  const TransformersStartOptions& options = {});

}  // namespace kembry::runtime
