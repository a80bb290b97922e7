#pragma once
#include <memory>

#include "core/command.hpp"
#include "system/hardware.hpp"
#include "system/system_sources.hpp"

namespace kembry::system {
// The application core's own commands: hardware information, monitor, storage locations,
// start with the system and folder selection, reading this machine.
void register_system_commands(core::BodyRegistry& registry);
// The same commands reading from `sources` and keeping the hardware profile in `cell`.
void register_system_commands(core::BodyRegistry& registry, std::shared_ptr<const SystemSources> sources,
                              HardwareProfileCell& cell);
}
