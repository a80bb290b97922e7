#pragma once
// A minimal blocking HTTP/1.1 GET to a server on 127.0.0.1, used to poll a local model server.
// It talks to the loopback address over a plain socket, so no proxy setting of the environment
// (http_proxy and friends) can ever route the request elsewhere.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kembry::platform {

// Sends "GET {path}" to 127.0.0.1:{port} and returns the status code of the response's status
// line; the body is never read. `limit` bounds the whole exchange (connect, send, status line).
// The error is a short cause: the system's text for a refused or failed connection, "timed out",
// or "invalid response" for a reply that is not HTTP.
std::expected<int, std::string> loopback_http_get_status(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds limit);

struct HttpReply {
  int status = 0;
  std::string body;  // de-chunked
};

// The same request, reading the whole reply (at most `max_bytes`) within `limit`.
std::expected<HttpReply, std::string> loopback_http_get(std::uint16_t port, std::string_view path,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t max_bytes = 1 << 20);

}  // namespace kembry::platform
