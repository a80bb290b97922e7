/*
 * Declares the hook that adds the member commands to a body registry.
 */
#pragma once
#include "core/command.hpp"

namespace kembry::account {
void register_commands(core::BodyRegistry& registry);
}
