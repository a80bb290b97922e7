#pragma once
// GitHub as the environment commands see it: the REST API and release downloads on one
// loopback server, every download answered with a 302 to a second server on another port (as
// GitHub sends downloads to its object storage), and the environment library route.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/endpoints.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_server.hpp"

namespace kembry::test {

struct FakeAsset {
  std::string name;
  std::string bytes;
  json size;  // what the release reports; null: the real size
};

// A tag as it stands in GitHub's addresses: every character but the unreserved ones escaped
// ("v1.0+cu124" is "v1.0%2Bcu124").
inline std::string escaped_tag(const std::string& tag) {
  std::string out;
  for (unsigned char c : tag) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class FakeGitHub {
 public:
  FakeServer hub;  // github_web_origin and github_api_origin
  FakeServer cdn;  // where downloads are redirected

  // The download address of an asset of `repo` ("owner/name") and `tag`.
  std::string download_url(const std::string& repo, const std::string& tag, const std::string& name) const {
    return hub.url("/" + repo + "/releases/download/" + escaped_tag(tag) + "/" + name);
  }

  // Serves the assets and returns the release object as the API lists it.
  json publish(const std::string& repo, const std::string& tag, const std::vector<FakeAsset>& assets) {
    json list = json::array();
    for (const auto& a : assets) {
      std::string path = "/" + repo + "/releases/download/" + escaped_tag(tag) + "/" + a.name;
      cdn.route("/objects" + path, Response{.body = Body::bytes(a.bytes)});
      hub.route(path, Response::redirect(cdn.url("/objects" + path)));
      list.push_back({{"name", a.name},
                      {"browser_download_url", hub.url(path)},
                      {"size", a.size.is_null() ? json(a.bytes.size()) : a.size}});
    }
    json release = {{"tag_name", tag},
                    {"name", tag},
                    {"html_url", hub.url("/" + repo + "/releases/tag/" + escaped_tag(tag))},
                    {"published_at", "2025-06-01T00:00:00Z"},
                    {"assets", list}};
    hub.route("/repos/" + repo + "/releases/tags/" + escaped_tag(tag), Response::json(release.dump()));
    return release;
  }

  void release_list(const std::string& repo, const std::string& query, const json& releases) {
    hub.route("/repos/" + repo + "/releases?" + query, Response::json(releases.dump()));
  }

  core::Endpoints endpoints() const {
    core::Endpoints e = core::default_endpoints();
    e.github_web_origin = hub.origin();
    e.github_api_origin = hub.origin();
    e.environment_library_url = hub.url("/api/environments-library.json");
    e.extra_ca_file = hub.ca_file().string();
    return e;
  }

  // Requests that reached the download routes of either server.
  std::size_t download_requests() const {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/releases/download/") != std::string::npos;
    return n + cdn.total_requests();
  }
};

}  // namespace kembry::test
