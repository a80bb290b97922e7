#include "models/commands.hpp"

namespace kembry::models {

void register_commands(app::BodyRegistry& registry) {}

}  // namespace kembry::models
