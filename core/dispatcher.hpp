#pragma once
// The one dispatcher of the application. Synchronous ("main") commands run one after another
// on a dedicated command thread so a slow one never freezes the windows; task and pool
// commands run side by side on an elastic pool, each command a kind of its own, and the
// control commands (cancel, stop, status) as urgent jobs.
#include <memory>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/elastic_pool.hpp"

namespace kembry::core {

class Dispatcher {
 public:
  Dispatcher(CommandContext context, BodyRegistry bodies, PoolLimits limits = {});
  ~Dispatcher();

  // False when no command has that name; the caller then replies unknown_command_text.
  bool invoke(std::string_view name, json args, std::shared_ptr<Reply> reply);

  static std::string unknown_command_text(std::string_view name);
  CommandContext& context() { return context_; }

 private:
  void run(const CommandSpec& command, const json& args, Reply& reply, std::shared_ptr<void> ticket);

  CommandContext context_;
  BodyRegistry bodies_;
  // Declared last: destroyed first, so queued work finishes while the context still lives.
  ElasticPool pool_;
  SerialThread command_thread_;
};

}  // namespace kembry::core
