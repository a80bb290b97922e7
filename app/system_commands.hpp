#pragma once
#include "app/command.hpp"

namespace kembry::app {
// The application core's own commands: storage locations, hardware, monitor, autostart.
void register_system_commands(BodyRegistry& registry);
}
