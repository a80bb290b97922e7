/*
 * Declares the one entry point that adds the model commands to a registry.
 */
#pragma once
#include "core/command.hpp"

namespace kembry::models {
void register_commands(core::BodyRegistry& registry);
}
