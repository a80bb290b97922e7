#pragma once
// Custom environments: the user's own archives, named and described by the user, each import in
// a new folder custom-{nanoseconds}.
#include <expected>
#include <string>

#include "engines/install_result.hpp"
#include "engines/services.hpp"

namespace kembry::engines {

struct CustomImportRequest {
  std::string environment_name;
  std::string description;
  std::string install_root;
};

std::expected<InstallResult, std::string> import_custom_llama_environment(Services& services,
                                                                          const CustomImportRequest& request);

}  // namespace kembry::engines
