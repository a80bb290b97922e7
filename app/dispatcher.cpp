/*
 * Runs commands by name. invoke queues a known command on the command thread when its spec is
 * marked main, and on the pool otherwise; for an unknown name it returns false and queues nothing.
 * The queued run decodes the arguments, finds the body registered under the spec's name, and turns
 * the body's result, a missing body or any exception into an ok or err on the reply.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include "app/args.hpp"

namespace kembry::app {

Dispatcher::Dispatcher(CommandContext context, BodyRegistry bodies)
    : context_(std::move(context)), bodies_(std::move(bodies)) {}

Dispatcher::~Dispatcher() = default;

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return fmt::format("unknown command `{}`", name);
}

bool Dispatcher::invoke(std::string_view name, json args, std::shared_ptr<Reply> reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  // The job keeps the reply alive through its shared pointer but captures this, so the dispatcher
  // must outlive every queued job.
  auto job = [this, spec, args = std::move(args), reply = std::move(reply)] { run(*spec, args, *reply); };
  if (spec->runs == Runs::main) {
    command_thread_.submit(std::move(job));
  } else {
    pool_.submit(std::move(job));
  }
  return true;
}

void Dispatcher::run(const CommandSpec& spec, const json& raw, Reply& reply) {
  // No call is left unanswered: every abnormal end becomes the command's failure text.
  try {
    auto args = decode_args(spec, raw);
    if (!args) {
      reply.err(args.error());
      return;
    }
    const CommandBody* body = bodies_.find(spec.name);
    if (!body) {
      reply.err(fmt::format("{} 功能尚未提供", spec.name));
      return;
    }
    auto result = (*body)(context_, *args);
    if (result) {
      reply.ok(*result);
    } else {
      reply.err(result.error());
    }
  } catch (const std::exception& e) {
    reply.err(abnormal_end_text(spec, e.what()));
  } catch (...) {
    reply.err(abnormal_end_text(spec, "unknown failure"));
  }
}

}  // namespace kembry::app
