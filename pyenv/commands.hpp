#pragma once
#include "app/command.hpp"

namespace kembry::pyenv {
void register_commands(app::BodyRegistry& registry);
}
