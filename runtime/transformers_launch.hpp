#pragma once
// The second phase of a Transformers model start: server script, run log, offload folder,
// launch of the environment's Python with the script, record in RunState and health wait.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/hardware.hpp"
#include "platform/json_text.hpp"
#include "runtime/health_wait.hpp"
#include "runtime/run_state.hpp"

namespace kembry::runtime {

// The bytes of runtime/server.py, embedded at build.
std::string_view embedded_server_script();

// The validated request with the chosen environment; every path is canonical.
struct TransformersStartPlan {
  std::filesystem::path environments_root;
  std::filesystem::path models_root;
  std::string safe_model_id;
  std::filesystem::path model_folder;
  std::string environment_id;
  std::filesystem::path interpreter;
  std::string model_name;
  std::uint16_t port = 0;
  std::string device;
  std::string dtype;
  std::uint32_t max_context = 0;
  bool trust_remote_code = false;
  std::vector<std::string> custom_args;
};

struct TransformersLaunchOptions {
  HealthWaitPolicy policy{.rounds = 1200,
                          .interval = std::chrono::milliseconds(500),
                          .request_timeout = std::chrono::milliseconds(3000)};
  std::function<std::expected<system::HardwareProfile, std::string>()> hardware_profile = [] {
    return system::build_hardware_profile();
  };
};

// {"cpu_cores":…,"cpu_threads":…,"gpu_total_bytes":[…],"ram_total_bytes":…}, compact, keys sorted.
std::string hardware_profile_json(const system::HardwareProfile& profile);

// The custom arguments name their own offload folder ("--offload-folder" or "--offload-folder=…").
bool names_offload_folder(const std::vector<std::string>& custom_args);

// Arguments after the interpreter. Values travel as "--option=value", so a model name that
// begins with "-" is never read as an option.
std::vector<std::string> transformers_server_args(const TransformersStartPlan& plan,
                                                  const std::filesystem::path& script,
                                                  const std::string& profile_json,
                                                  const std::optional<std::filesystem::path>& offload_folder);

// Leaves <server_dir>/server.py alone when it already holds exactly `script`; otherwise writes
// server.py.tmp and renames it over server.py.
std::expected<void, std::string> install_server_script(const std::filesystem::path& server_dir, std::string_view script);

// The last `max_chars` characters of the log (its last 64 KiB read, decoded lossily).
std::string run_log_tail(const std::filesystem::path& log, std::size_t max_chars = 5000);

// The health reply's verdict: true ready, false not yet, an error for a reported load failure.
std::expected<bool, std::string> transformers_health_verdict(int status, std::string_view body,
                                                             const std::string& log_path);

std::expected<ordered_json, std::string> launch_transformers_server(const TransformersStartPlan& plan, RunState& state,
                                                                    const TransformersLaunchOptions& options = {});

}  // namespace kembry::runtime
