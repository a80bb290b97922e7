#pragma once
// What start-up hands to either shell, and what a shell tells start-up when its loop ends.
#include <functional>
#include <memory>
#include <string>

#include "core/dispatcher.hpp"
#include "frontend/build_context.hpp"
#include "shells/bridge.hpp"
#include "shells/page_channel.hpp"
#include "updater/updater.hpp"
#include "platform/single_instance.hpp"

namespace kembry::shells {

struct ShellDeps {
  // Readable once SIGINT, SIGTERM or SIGHUP arrived (exit_signals.hpp): the shell then ends as
  // on an exit request. -1: none to watch.
  int exit_signal_fd = -1;
  core::Dispatcher* dispatcher = nullptr;
  std::shared_ptr<EventHub> events;
  const frontend::BuiltinConfig* config = nullptr;
  std::shared_ptr<updater::Updater> updater;
  Bridge::OpenUrl opener;
  BridgeTestHooks test_hooks;
  std::string test_user_script;  // desktop, test builds: injected into every page
};

struct ShellExit {
  bool restart = false;  // the page asked for process.restart
};

// Headers every served page carries. The pages load nothing from outside.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

}  // namespace kembry::shells
