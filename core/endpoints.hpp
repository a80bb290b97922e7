#pragma once
// Every outside origin in one record. KEMBRY_ENDPOINTS_FILE may override any of them and add
// a trusted CA; tests and local mirrors use it.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/http.hpp"

namespace kembry::core {

struct Endpoints {
  std::string github_web_origin;
  std::string github_api_origin;
  std::string github_release_mirror_origin;
  std::string huggingface_origin;
  std::string modelscope_origin;
  std::string pypi_origin;
  std::string pypi_mirror_origin;
  std::string pypi_mirror2_origin;
  std::string pytorch_index_origin;
  std::string pytorch_mirror_origin;
  std::string model_library_url;
  std::string environment_library_url;
  std::string member_api_base;
  std::string update_feed_url;
  std::string extra_ca_file;  // PEM, trusted besides the system's CAs; empty for none
};

Endpoints default_endpoints();

// Defaults overridden by the JSON object in `file`. An unknown key or a value that is not a
// string is an error naming the file and the key.
std::expected<Endpoints, std::string> load_endpoints_file(const Endpoints& base, const std::filesystem::path& file);

// Defaults, then KEMBRY_ENDPOINTS_FILE when it is set.
std::expected<Endpoints, std::string> endpoints_from_environment();

// Where every client of an outside service starts: default options that also trust
// `extra_ca_file`. Callers add their user agent, time-outs and redirect rules.
platform::HttpClientOptions http_client_options(const Endpoints& endpoints);

}  // namespace kembry::core
