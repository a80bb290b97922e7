#include "account/commands.hpp"

namespace kembry::account {

void register_commands(app::BodyRegistry& registry) {}

}  // namespace kembry::account
