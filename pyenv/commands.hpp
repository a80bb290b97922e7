/*
 * Binds the pyenv command bodies into the registry by command name.
 */
#pragma once
#include "core/command.hpp"

namespace kembry::pyenv {
void register_commands(core::BodyRegistry& registry);
}
