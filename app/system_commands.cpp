/*
 * Declares the registration hook for the application core's own system commands.
 */
#include "app/system_commands.hpp"

namespace kembry::app {

void register_system_commands(BodyRegistry& registry) {}

}  // namespace kembry::app
