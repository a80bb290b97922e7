#include "runtime/commands.hpp"

namespace kembry::runtime {

void register_commands(app::BodyRegistry& registry) {}

}  // namespace kembry::runtime
