#pragma once
#include "app/command.hpp"

namespace kembry::models {
void register_commands(app::BodyRegistry& registry);
}
