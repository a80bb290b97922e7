#pragma once
// What an install, import or deletion cut short leaves behind, recognised only by the exact
// names this program gives it, and removed only once its owner is gone (its lock is free).
#include <filesystem>
#include <string>
#include <string_view>

#include "engines/file_ops.hpp"

namespace kembry::engines {

// custom-, then ASCII letters, digits, "-" and "_" (the ids the custom deletion accepts).
bool is_custom_id(std::string_view id);

// ".staging-{version}-{pid}" and ".import-staging-{seconds}-{pid}" inside an environment folder.
bool is_staging_name(std::string_view name);

// ".deleting-{custom id}" in the environments root: a custom environment whose removal began.
std::string deleting_name(std::string_view custom_id);
bool is_deleting_name(std::string_view name);

// Removes from the environments root every folder that a custom import or a custom deletion
// left when its process ended: ".deleting-{id}", and "custom-{digits}" holding its import
// staging folder and no manifest. Each is taken only while its lock can be held; a folder in use
// or not of exactly that shape stays. Failures are left for a later sweep.
void sweep_custom_leftovers(FileOps& ops, const std::filesystem::path& environments_root);

}  // namespace kembry::engines
