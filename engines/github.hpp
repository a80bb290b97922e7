#pragma once
// Every GitHub request of the environment commands: the client, JSON reads of the REST API, and
// the streaming download of one release asset with progress events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "engines/services.hpp"
#include "platform/http.hpp"

namespace kembry::engines {

inline constexpr std::string_view kEnvironmentUserAgent = "Kembry/0.1 (llama.cpp environment manager)";

// `timeout` bounds connecting, the wait for the response head, a body read whole (from the
// start of that read) and each wait for a byte of a streamed body, not a whole download: a
// large download on a slow line must not be cut off while it still moves. Redirects are
// followed over https only. Error: "创建 GitHub 网络客户端失败：{}".
std::expected<platform::HttpClient, std::string> environment_http_client(const Services& services,
                                                                         std::chrono::seconds timeout);

// The texts of one request: no response, an unwanted status, a body that is not the expected
// document (a failed body read included). "{}" receives the client's or the parser's text.
struct FetchMessages {
  std::string send;
  std::string status;
  std::string body;
};

// GET; the body read whole (at most `max_bytes`) as text. A status outside 2xx is refused.
std::expected<std::string, std::string> fetch_text(const platform::HttpClient& client, const std::string& url,
                                                   const FetchMessages& messages, platform::HttpHeaders headers = {},
                                                   std::uint64_t max_bytes = 64ull << 20);

// As fetch_text, then parsed as JSON.
std::expected<json, std::string> fetch_json(const platform::HttpClient& client, const std::string& url,
                                            const FetchMessages& messages);

// The REST address of one release by its tag. The tag is used as GitHub gives it (only outer
// white space dropped, which no tag holds) and percent-encoded as one path segment: "+" and
// other characters that folder names sanitise away are part of real tags.
std::string release_by_tag_url(std::string_view api_origin, std::string_view owner, std::string_view repository,
                               std::string_view tag);

// A text that begins with `web_origin` + "/" (bytes, case-sensitive).
bool is_github_address(std::string_view url, std::string_view web_origin);

// Streams one asset into `destination`, sending `event` progress for offset + bytes of this
// call against `total`; flushed to disk before it returns the bytes written. Events go out at
// most every 100 ms (and for the first chunk), so a fast line cannot flood the windows.
std::expected<std::uint64_t, std::string> download_release_asset(Services& services, const platform::HttpClient& client,
                                                                  const std::string& url,
                                                                  const std::filesystem::path& destination,
                                                                  std::uint64_t offset, std::uint64_t total,
                                                                  const std::string& label, std::string_view event);

}  // namespace kembry::engines
