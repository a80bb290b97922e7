/*
 * Builds the Services bundle for one command from its context: the endpoints, event sink and
 * dialogs, the real GPU probes, and a lookup of the running server's executable that holds the run
 * state only weakly.
 */
#include "engines/services.hpp"

#include <unistd.h>

#include <mutex>

#include "runtime/run_state.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

Services services_for(core::CommandContext& ctx) {
  Services s;
  if (ctx.endpoints) s.endpoints = *ctx.endpoints;
  s.events = ctx.events.get();
  s.dialogs = ctx.dialogs.get();
  s.pid = ::getpid();
  s.nvidia_probe = [] { return system::detect_nvidia_gpus(); };
  s.amd_probe = [] { return probe_amd_gpu("/sys", lspci_name); };
  std::weak_ptr<runtime::RunState> state = ctx.run_state;
  // Copies the pid under the state's mutex, then resolves /proc/{pid}/exe outside it; no run
  // state, no slot or a failed read gives no path.
  s.running_server_executable = [state]() -> std::optional<fs::path> {
    auto run_state = state.lock();
    if (!run_state) return std::nullopt;
    pid_t pid;
    {
      std::lock_guard lock(run_state->mutex);
      if (!run_state->slot) return std::nullopt;
      pid = run_state->slot->process.pid();
    }
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    return exe;
  };
  return s;
}

}  // namespace kembry::engines
