#pragma once
// Everything the environment commands reach outside their arguments, in one place so tests can
// replace any of it: file operations, clocks, the process id, the GPU probes, the dialogs, the
// event sink and the running model server.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/command.hpp"
#include "core/endpoints.hpp"
#include "engines/file_ops.hpp"
#include "engines/gpu_facts.hpp"
#include "engines/platform_rules.hpp"
#include "engines/progress.hpp"

namespace kembry::platform {
class Dialogs;
}

namespace kembry::engines {

struct Services {
  core::Endpoints endpoints;
  core::EventSink* events = nullptr;
  platform::Dialogs* dialogs = nullptr;
  FileOps* files = &real_file_ops();
  const PlatformRules* rules = &host_rules();
  std::function<NvidiaFacts()> nvidia_probe;
  std::function<std::optional<std::string>()> amd_probe;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  SteadyClock steady_clock = real_steady_clock();
  pid_t pid = 0;
  // The executable of the running model server, when one runs.
  std::function<std::optional<std::filesystem::path>()> running_server_executable;
  // Replaces every HTTP time-out (tests of stalls and slow replies).
  std::optional<std::chrono::milliseconds> http_timeout;
};

// The application's services for one command call.
Services services_for(core::CommandContext& ctx);

}  // namespace kembry::engines
