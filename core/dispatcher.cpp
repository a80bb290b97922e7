#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>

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
    command_thread_.submit(
        [this, command, args = std::move(args), reply = std::move(reply)] { run(*command, args, *reply, nullptr); });
    return true;
  }
  // Who answers a queued call: the worker that takes it, or whoever answers it while it waits.
  enum Turn : int { waiting, taken, answered };
  auto turn = std::make_shared<std::atomic<int>>(waiting);
  // Made before the call waits, so what reaches the hook's ticket (a cancel) also reaches a call
  // that no worker has taken yet.
  std::shared_ptr<void> ticket;
  if (const QueueHook* hook = bodies_.queue_hook(command->name)) {
    AnswerWaiting answer = [turn, reply](const CommandResult& result) {
      int expected = waiting;
      if (!turn->compare_exchange_strong(expected, answered)) return false;
      if (result) {
        reply->ok(*result);
      } else {
        reply->err(result.error());
      }
      return true;
    };
    try {
      ticket = (*hook)(context_, args, std::move(answer));
    } catch (...) {
      ticket.reset();  // the body then runs without one
    }
  }
  PoolJob job;
  job.run = [this, command, args = std::move(args), reply, ticket = std::move(ticket), turn]() mutable {
    int expected = waiting;
    if (!turn->compare_exchange_strong(expected, taken)) return;  // answered while it waited
    run(*command, args, *reply, std::move(ticket));
  };
  job.refuse = [command, reply, turn](const std::string& cause) {
    if (turn->exchange(taken) == answered) return;
    reply->err(abnormal_end_text(*command, cause));
  };
  job.kind = command->name;
  job.urgent = command->control;
  pool_.submit(std::move(job));
  return true;
}

void Dispatcher::run(const CommandSpec& command, const json& raw, Reply& reply, std::shared_ptr<void> ticket) {
  // No call is left unanswered: every abnormal end becomes the command's failure text.
  CommandResult result;
  try {
    auto args = decode_args(command, raw);
    const CommandBody* body = args ? bodies_.find(command.name) : nullptr;
    if (!args) {
      result = std::unexpected(args.error());
    } else if (!body) {
      result = std::unexpected(fmt::format("{} 功能尚未提供", command.name));
    } else {
      args->set_ticket(std::move(ticket));
      result = (*body)(context_, *args);
    }
  } catch (const std::exception& e) {
    result = std::unexpected(abnormal_end_text(command, e.what()));
  } catch (...) {
    result = std::unexpected(abnormal_end_text(command, "unknown failure"));
  }
  // The ticket goes before the answer: whoever reads the call's state after the answer finds
  // it ended.
  ticket.reset();
  if (result) {
    reply.ok(*result);
  } else {
    reply.err(result.error());
  }
}

}  // namespace kembry::core
