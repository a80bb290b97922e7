#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "engines/services.hpp"

namespace kembry::engines {

// Removes one custom environment after proving it is one: the id's form, a real folder directly
// inside the resolved root, and a manifest written by the custom import for exactly this id.
// Refused while the running model server's executable lies inside it. Nothing is touched before
// every check has passed; then leftovers of earlier runs are swept, and the folder is renamed
// aside before removal, so a removal cut short is finished by a later sweep.
std::expected<void, std::string> delete_custom_llama_environment(Services& services, std::string_view environments_root,
                                                                 std::string_view environment_id);

}  // namespace kembry::engines
