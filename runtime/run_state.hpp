#pragma once
// The one running model server. Only the model runtime puts a record in the slot or takes it
// out; the application's exit path stops it through stop_running_model.
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace kembry::runtime {

struct RunningModel {
  platform::ChildProcess process;
  std::string engine;
  std::string model_name;
  std::string quantization_name;
  std::string url;
  std::string log_path;
  std::optional<std::string> model_alias;
};

struct RunState {
  std::mutex mutex;
  std::optional<RunningModel> slot;
};

// Takes the record out; when its server still runs, kills the server's whole process group
// and waits for it.
std::expected<void, std::string> stop_running_model(RunState& state);

}  // namespace kembry::runtime
