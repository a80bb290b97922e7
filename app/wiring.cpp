/*
 * Builds the one registry of command bodies that the dispatcher uses by letting each subsystem add
 * its bodies in turn: system, models, engines, Python environments, runtime, then account.
 */
#include "app/wiring.hpp"

#include "account/commands.hpp"
#include "system/system_commands.hpp"
#include "engines/commands.hpp"
#include "models/commands.hpp"
#include "pyenv/commands.hpp"
#include "runtime/commands.hpp"

namespace kembry::app {
using core::BodyRegistry;
using system::register_system_commands;

BodyRegistry all_command_bodies() {
  BodyRegistry registry;
  register_system_commands(registry);
  models::register_commands(registry);
  engines::register_commands(registry);
  pyenv::register_commands(registry);
  runtime::register_commands(registry);
  account::register_commands(registry);
  // Every registration call above has already filled this same registry before it is returned.
  return registry;
}

}  // namespace kembry::app
