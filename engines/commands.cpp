#include "engines/commands.hpp"

namespace kembry::engines {

void register_commands(app::BodyRegistry& registry) {}

}  // namespace kembry::engines
