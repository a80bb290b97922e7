/*
 * Builds the record of outside origins the program uses, then lets a JSON file override any of its
 * fields. endpoints_from_environment starts from default_endpoints. When KEMBRY_ENDPOINTS_FILE
 * names a file, it passes both to load_endpoints_file, which copies the defaults and replaces only
 * the keys the file sets. http_client_options then carries the record's extra CA file into the
 * HTTP client settings.
 */
#include "core/endpoints.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#include "platform/json_text.hpp"
#include "kembry_build.hpp"
#include "platform/utf8.hpp"

namespace kembry::core {
namespace {

using Field = std::string Endpoints::*;
// Maps each JSON key to its member: load_endpoints_file accepts only these keys, so a member added
// to Endpoints but not listed here cannot be set from a file, and its key is rejected as unknown.
constexpr std::pair<const char*, Field> kFields[] = {
    {"github_web_origin", &Endpoints::github_web_origin},
    {"github_api_origin", &Endpoints::github_api_origin},
    {"github_release_mirror_origin", &Endpoints::github_release_mirror_origin},
    {"huggingface_origin", &Endpoints::huggingface_origin},
    {"modelscope_origin", &Endpoints::modelscope_origin},
    {"pypi_origin", &Endpoints::pypi_origin},
    {"pypi_mirror_origin", &Endpoints::pypi_mirror_origin},
    {"pypi_mirror2_origin", &Endpoints::pypi_mirror2_origin},
    {"pytorch_index_origin", &Endpoints::pytorch_index_origin},
    {"pytorch_mirror_origin", &Endpoints::pytorch_mirror_origin},
    {"model_library_url", &Endpoints::model_library_url},
    {"environment_library_url", &Endpoints::environment_library_url},
    {"member_api_base", &Endpoints::member_api_base},
    {"update_feed_url", &Endpoints::update_feed_url},
    {"extra_ca_file", &Endpoints::extra_ca_file},
};

}  // namespace

Endpoints default_endpoints() {
  // The four service URLs append fixed paths to this build-time origin, so an origin "S" gives
  // "S/api/member". extra_ca_file is left empty, meaning no extra CA.
  const std::string service = KEMBRY_SERVICE_ORIGIN;
  Endpoints e;
  e.github_web_origin = "https://github.com";
  e.github_api_origin = "https://api.github.com";
  e.github_release_mirror_origin = "https://mirrors.tuna.tsinghua.edu.cn";
  e.huggingface_origin = "https://huggingface.co";
  e.modelscope_origin = "https://www.modelscope.cn";
  e.pypi_origin = "https://pypi.org";
  e.pypi_mirror_origin = "https://mirrors.tuna.tsinghua.edu.cn";
  e.pypi_mirror2_origin = "https://mirrors.aliyun.com";
  e.pytorch_index_origin = "https://download.pytorch.org";
  e.pytorch_mirror_origin = "https://mirrors.nju.edu.cn";
  e.model_library_url = service + "/api/model-library.json";
  e.environment_library_url = service + "/api/environments-library.json";
  e.member_api_base = service + "/api/member";
  e.update_feed_url = service + "/api/updates/latest.json";
  return e;
}

std::expected<Endpoints, std::string> load_endpoints_file(const Endpoints& base, const std::filesystem::path& file) {
  const std::string name = text::path_text(file);
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", name, error_text(bytes.error())));
  json doc;
  try {
    doc = read_json(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", name, json_error_text(e)));
  }
  if (!doc.is_object()) return std::unexpected(fmt::format("{}: expected a JSON object", name));
  // Working on a copy of base, keys the file omits keep their base value, and an empty object
  // returns base unchanged.
  Endpoints out = base;
  for (const auto& [key, value] : doc.items()) {
    Field field = nullptr;
    for (const auto& [k, f] : kFields) {
      if (key == k) field = f;
    }
    // The first unknown key or non-string value fails the whole load; no partly overridden record
    // is returned.
    if (!field) return std::unexpected(fmt::format("{}: unknown key `{}`", name, key));
    if (!value.is_string()) return std::unexpected(fmt::format("{}: key `{}` must be a string", name, key));
    // An empty string is accepted and clears the field, e.g. "extra_ca_file": "" removes the extra
    // CA.
    out.*field = value.get<std::string>();
  }
  return out;
}

std::expected<Endpoints, std::string> endpoints_from_environment() {
  const char* file = std::getenv("KEMBRY_ENDPOINTS_FILE");
  // An unset variable and an empty one both mean defaults only.
  if (!file || !*file) return default_endpoints();
  return load_endpoints_file(default_endpoints(), file);
}

platform::HttpClientOptions http_client_options(const Endpoints& endpoints) {
  platform::HttpClientOptions options;
  // Only the CA file is taken from the record; every other option keeps its default.
  options.extra_ca_file = endpoints.extra_ca_file;
  return options;
}

}  // namespace kembry::core
