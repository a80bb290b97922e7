#pragma once
// FakeServer: a scriptable loopback web server for tests of every outside service.
//
// It listens on 127.0.0.1 with HTTPS (certificate for 127.0.0.1, localhost and ::1, signed by
// the process's test CA: give `ca_file()` to the client as its extra CA) and, on a second
// port, with plain HTTP serving the same routes. It speaks HTTP/1.1 only (no h2 in ALPN),
// reads one request per connection (body up to 64 MiB; "Expect: 100-continue" answered) and
// closes the connection after the response. Each connection has a thread of its own, so
// held and stalled responses never block others. It starts in the constructor; the
// destructor releases every wait, drops connections and joins.
//
//   FakeServer fake;
//   fake.route("/lib.json", Response::json(R"({"models":[]})"));
//   fake.route("/model.gguf", {.body = Body::pattern(5000, /*gguf=*/true)});  // Range honoured
//   fake.route("/old", Response::redirect(fake.url("/model.gguf")));
//   fake.route("/to-http", Response::redirect(fake.http_url("/model.gguf")));
//   auto gate = make_gate();
//   fake.route("/held", {.body = Body::bytes("late"), .hold_head = gate});
//   fake.route("/stall", {.body = Body::pattern(1 << 20), .stall_after = 1000});
//   fake.route("/cut", {.body = Body::pattern(5000), .cut_after = 1000});
//   fake.route("/drip", {.body = Body::pattern(5000), .drip = Drip{.gap = 20ms}});  // 1 byte / 20 ms
//   fake.route("/seq", std::vector<Response>{Response::with_status(416), Response::text(200, "ok")});
//   fake.route_prefix("/api/", [](const RecordedRequest& r) { return Response::json(r.body); });
//
//   ... client requests fake.url("/model.gguf") with extra_ca_file = fake.ca_file() ...
//   fake.wait_for_requests("/held", 1);        // the request has arrived: no guessed sleeps
//   gate->release();                            // now the head goes out
//   EXPECT_EQ(fake.count("/model.gguf"), 1u);
//   EXPECT_EQ(fake.requests_to("/model.gguf")[0].header("Range"), "bytes=1000-");
//
// Response head: "HTTP/1.1 {status} {reason}", then `headers` verbatim and in order (any bytes,
// duplicates allowed), then the automatic ones that the route did not name itself:
// Content-Length (framing content_length), Transfer-Encoding: chunked (framing chunked),
// Content-Range (Range modes), Content-Encoding: gzip (gzip), Connection: close.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_certs.hpp"

namespace kembry::test {

// A one-way latch: released once, stays released. Waits on it never outlast their limit.
class Gate {
 public:
  void release();
  bool released() const;
  // true when released within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Also ends when `stop` is requested.
  bool wait(std::stop_token stop, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  bool released_ = false;
};
using GatePtr = std::shared_ptr<Gate>;
GatePtr make_gate();

// The deterministic test pattern: byte i of a body depends on i only (period far above any
// test size), so a body resumed at the wrong offset never matches. With `gguf` the first four
// bytes read "GGUF".
void fill_pattern(char* out, std::uint64_t offset, std::size_t length, bool gguf = false);
std::string pattern_bytes(std::uint64_t offset, std::size_t length, bool gguf = false);

// Where a response body comes from; sizes up to many GiB cost no memory with `pattern`.
class Body {
 public:
  static Body bytes(std::string data);
  static Body pattern(std::uint64_t size, bool gguf = false);
  static Body file(std::filesystem::path path);  // read when served; a missing file gives 404

  std::uint64_t size() const;
  void read(std::uint64_t offset, std::size_t length, char* out) const;
  std::string all() const;  // whole body in memory (tests, gzip)

  Body() : Body(bytes({})) {}

 private:
  struct Source;
  explicit Body(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
  std::shared_ptr<const Source> source_;
};

// How a Range request header is answered (only when the route's status is 200):
enum class RangeMode {
  honour,       // "bytes=N-" / "bytes=N-M": 206 with Content-Range; N past the end: 416 "bytes */SIZE"
  ignore,       // 200 with the whole body
  always_416,   // 416 whenever Range is sent; 200 without it
  wrong_start,  // 206 whose Content-Range and body start at 0 whatever was asked
};

enum class Framing {
  content_length,  // Content-Length: exact size (kept even when the body is cut)
  chunked,         // Transfer-Encoding: chunked
  close,           // neither: the end of the body is the end of the connection (close_notify)
};

// A response sent a few bytes at a time: a server that never goes silent and never finishes.
struct Drip {
  std::uint64_t after = 0;            // body bytes sent at once before the drip starts
  std::size_t step = 1;               // bytes per step (a chunk of its own when chunked)
  std::chrono::milliseconds gap{10};  // pause before each step
  bool head = false;                  // the head drips too
  // Step i waits for paced[i] instead of the gap while there are gates: silences of the
  // test's own making. An unreleased gate lasts until `hold_limit`, like a stall.
  std::vector<GatePtr> paced;
};

struct Response {
  int status = 200;
  std::optional<std::string> reason;  // none: the canonical phrase; "" sends no phrase at all
  std::vector<std::pair<std::string, std::string>> headers;  // verbatim, in order
  Body body;
  Framing framing = Framing::content_length;
  RangeMode range = RangeMode::honour;
  bool gzip = false;                       // body sent gzip-compressed with Content-Encoding: gzip
  std::chrono::milliseconds head_delay{0}; // latency before the head (index probes)
  GatePtr hold_head;                       // the head waits until this gate is released
  std::optional<std::uint64_t> stall_after;  // body bytes sent before the server goes silent
  GatePtr stall_release;                   // ends the stall and sends the rest
  std::optional<std::uint64_t> cut_after;  // body bytes sent before the TCP connection is
                                           // dropped: no close_notify, no final chunk
  std::optional<Drip> drip;
  // Bound on every hold and stall; past it the connection is dropped. A client that hangs up
  // also ends them.
  std::chrono::milliseconds hold_limit{std::chrono::seconds(30)};

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response json(std::string body, int status = 200);
  static Response with_status(int status);  // empty body
  static Response redirect(std::string location, int status = 302);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1"; "host:443" for CONNECT; absolute via a proxy
  std::string path;    // target up to "?"
  std::string query;   // after "?", empty for none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool tls = true;     // false on the plain-HTTP port
  // Filled while the response goes out:
  int status = 0;                    // 0 until the head was sent
  std::uint64_t body_bytes_sent = 0; // payload bytes, framing not counted
  bool finished = false;             // the whole response was sent

  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

using Handler = std::function<Response(const RecordedRequest&)>;

class FakeServer {
 public:
  struct Options {
    std::uint16_t port = 0;       // HTTPS; 0 picks a free one
    std::uint16_t http_port = 0;  // plain HTTP; 0 picks a free one
    const TestCertificates* certs = nullptr;  // default: shared_test_certificates()
  };
  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  std::uint16_t http_port() const;
  std::string origin() const;                          // "https://127.0.0.1:PORT"
  std::string url(std::string_view path) const;        // origin() + path
  std::string localhost_url(std::string_view path) const;  // "https://localhost:PORT" + path
  std::string http_url(std::string_view path) const;   // "http://127.0.0.1:HTTP_PORT" + path
  const std::filesystem::path& ca_file() const;

  // Routes. An exact route matches the path (or the whole target when the key holds "?");
  // else the longest prefix route wins; else 404. A later route for the same key replaces
  // the earlier one. A sequence answers one response per request, the last one repeating.
  void route(std::string path, Response response);
  void route(std::string path, std::vector<Response> sequence);
  void route(std::string path, Handler handler);
  void route_prefix(std::string prefix, Response response);
  void route_prefix(std::string prefix, Handler handler);
  // Files below `root` under `prefix` ("/files/a/b.bin" -> root/a/b.bin), Range honoured;
  // ".." segments and missing files give 404.
  void serve_directory(std::string prefix, std::filesystem::path root);
  void clear_routes();

  // The request log, in arrival order (a request is logged before its response starts).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  std::size_t total_requests() const;
  void clear_log();
  // Latches on the log: true once `n` requests to `path` (or in all) have arrived.
  bool wait_for_requests(std::string_view path, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_total_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // true once no connection is open (every response sent, cut or abandoned).
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kembry::test
