#pragma once
// The dedicated environments' cards, live (GitHub and the GPU probe) or from the cache alone.
#include <expected>
#include <string>
#include <vector>

#include "engines/services.hpp"
#include "engines/special_releases.hpp"

namespace kembry::engines {

// One item per library entry; GitHub trouble and bad entries give that entry a fallback.
std::expected<std::vector<SpecialRelease>, std::string> get_special_llama_releases(Services& services,
                                                                                   const std::string& environments_root);

// Without network or probe: every entry as "checking".
std::expected<std::vector<SpecialRelease>, std::string> get_cached_special_llama_releases(
    const std::string& environments_root);

}  // namespace kembry::engines
