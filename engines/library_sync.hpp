#pragma once
// Synchronising the environment library from the maker's service into the cache file.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/json_text.hpp"
#include "engines/services.hpp"

namespace kembry::engines {

struct LibrarySyncResult {
  std::string updated_at;
  std::uint64_t environment_count = 0;
};
ordered_json to_json(const LibrarySyncResult& r);

// Downloads the library, reads it strictly and replaces the cache; a failure never touches it.
std::expected<LibrarySyncResult, std::string> sync_environment_library(Services& services,
                                                                       const std::string& environments_root);

}  // namespace kembry::engines
