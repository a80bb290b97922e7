/*
 * Declares the registration of the engine commands.
 */
#pragma once
#include "core/command.hpp"

namespace kembry::engines {
void register_commands(core::BodyRegistry& registry);
}
