#pragma once
#include <expected>
#include <string>

#include "core/command.hpp"
#include "core/command_table.hpp"

namespace kembry::core {

// Checks every argument in the row's order; the first refusal is the whole error text.
std::expected<Args, std::string> decode_args(const CommandSpec& command, const json& raw);

}  // namespace kembry::core
