#pragma once
#include "app/command.hpp"

namespace kembry::account {
void register_commands(app::BodyRegistry& registry);
}
