#pragma once
#include <string>

#include "platform/json_text.hpp"

namespace kembry::engines {

// The reply of every install and import.
struct InstallResult {
  std::string path;
  std::string version;
  std::string executable;
};

inline ordered_json to_json(const InstallResult& r) {
  ordered_json j;
  j["path"] = r.path;
  j["version"] = r.version;
  j["executable"] = r.executable;
  return j;
}

}  // namespace kembry::engines
