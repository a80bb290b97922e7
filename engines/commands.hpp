#pragma once
#include "app/command.hpp"

namespace kembry::engines {
void register_commands(app::BodyRegistry& registry);
}
