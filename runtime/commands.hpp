#pragma once
#include "app/command.hpp"

namespace kembry::runtime {
void register_commands(app::BodyRegistry& registry);
}
