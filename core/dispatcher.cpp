#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include "core/args.hpp"

namespace kembry::core {

Dispatcher::Dispatcher(CommandContext context, BodyRegistry bodies, PoolLimits limits)
    : context_(std::move(context)), bodies_(std::move(bodies)), pool_(std::move(limits)) {}

Dispatcher::~Dispatcher() = default;

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return fmt::format("unknown command `{}`", name);
}

bool Dispatcher::invoke(std::string_view name, json args, std::shared_ptr<Reply> reply) {
  const CommandSpec* command = find_command(name);
  if (!command) return false;
  if (command->runs == Runs::main) {
    command_thread_.submit([this, command, args = std::move(args), reply = std::move(reply)] { run(*command, args, *reply); });
    return true;
  }
  PoolJob job;
  job.run = [this, command, args = std::move(args), reply] { run(*command, args, *reply); };
  job.refuse = [command, reply](const std::string& cause) { reply->err(abnormal_end_text(*command, cause)); };
  job.kind = command->name;
  job.urgent = command->control;
  pool_.submit(std::move(job));
  return true;
}

void Dispatcher::run(const CommandSpec& command, const json& raw, Reply& reply) {
  // No call is left unanswered: every abnormal end becomes the command's failure text.
  try {
    auto args = decode_args(command, raw);
    if (!args) {
      reply.err(args.error());
      return;
    }
    const CommandBody* body = bodies_.find(command.name);
    if (!body) {
      reply.err(fmt::format("{} 功能尚未提供", command.name));
      return;
    }
    auto result = (*body)(context_, *args);
    if (result) {
      reply.ok(*result);
    } else {
      reply.err(result.error());
    }
  } catch (const std::exception& e) {
    reply.err(abnormal_end_text(command, e.what()));
  } catch (...) {
    reply.err(abnormal_end_text(command, "unknown failure"));
  }
}

}  // namespace kembry::core
