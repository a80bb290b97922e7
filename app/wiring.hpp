#pragma once
#include "core/command.hpp"

namespace kembry::app {
// Every subsystem's command bodies.
core::BodyRegistry all_command_bodies();
}
