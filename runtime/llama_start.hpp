#pragma once
// start_llama_model: checks, launch of llama-server, record in RunState, health wait.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "runtime/health_wait.hpp"
#include "runtime/run_state.hpp"

namespace kembry::runtime {

// The page's arguments as received (the start trims what it trims itself).
struct LlamaStartRequest {
  std::string environment_root;
  std::string server_executable;
  std::string model_root;
  std::string model_id;
  std::string resource_id;
  std::string filename;
  std::string model_name;
  std::optional<std::string> model_alias;
  std::string quantization_name;
  std::optional<std::string> multimodal_resource_id;
  std::optional<std::string> multimodal_filename;
  std::optional<std::string> mtp_resource_id;
  std::optional<std::string> mtp_filename;
  std::vector<std::string> extra_args;
  std::uint32_t context_length = 0;
  std::string gpu_layers;
  std::uint16_t port = 0;
};

// Runs the checks in their order (argument scan, context range, port, executable and its
// environment, model files, running check, port probe, run log), launches the canonical
// executable in its own folder with <modelRoot>/.runtime/llama-server.log (emptied) as its output,
// stores the record before waiting, and replies RunningModelInfo once /health answers 2xx.
// From the running check until the record is stored the slot stays reserved for this start.
// Every failure after the launch ends the process this start launched.
std::expected<ordered_json, std::string> start_llama_model(RunState& state, const LlamaStartRequest& request,
                                                           const HealthWaitPolicy& policy = {});

}  // namespace kembry::runtime
