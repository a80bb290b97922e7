#pragma once
// The one HTTP layer of the application, on libcurl (kept out of this header).
//
// A client is built per purpose from `HttpClientOptions` (user agent, time-outs, redirect
// policy, body cap, CA file) and is then immutable: copy it freely and use it from any number
// of threads; every request runs on the calling thread with handles of its own.
//
// Always, whatever the options say:
//  - TLS is verified against the system's CAs (plus `extra_ca_file` when given);
//  - proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy), but
//    127.0.0.1, localhost and ::1 are never sent through a proxy;
//  - a header name or value with CR, LF or NUL is refused before anything is sent.
//
// Three ways to make a request:
//  - `request`: blocking, the whole body in memory (always bounded: `max_body_bytes`);
//  - `stream`: blocking, the body handed to a callback chunk by chunk, which may stop it;
//  - `open`: a `HttpTransfer` the caller drives in time slices: wait for the head for at most
//    N ms, then read chunks for at most M ms each; another thread may cancel it at any time
//    through a `HttpCanceller`.
//
// Error texts read "error sending request to URL: cause" (no head arrived) or "error reading
// the response body from URL: cause"; the URL is shown without user info, query or fragment,
// so no token or signature leaks into a message.
//
// Call `http_global_init()` once in main() before any thread starts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kembry::platform {

void http_global_init();

// The bound on a body read into memory when neither the client nor the call names one: far
// above any document or API reply the application reads whole (the largest, GitHub release
// lists and package index pages, stay below a few MiB), and still a bound on what a server can
// make the process hold. Bodies that may be larger are streamed (`stream`, `next_chunk`).
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 64ull << 20;

// What the client offers in Accept-Encoding unless told otherwise; the body is decoded.
inline constexpr std::string_view kDefaultAcceptEncoding = "gzip, deflate, br, zstd";

struct HttpClientOptions {
  std::string user_agent;                          // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{0};    // 0: the library's default (300 s)
  std::chrono::milliseconds total_timeout{0};      // whole request, body included; 0: none
  std::chrono::milliseconds idle_timeout{0};       // no byte received for this long in a row; 0: none
  std::chrono::milliseconds head_timeout{0};       // the final head, from `open`; 0: none
  // A body read whole (`read_all`, so `request` too), from the start of that read, however
  // steadily the bytes come; 0: none. Streamed reads are bounded by `idle_timeout` only.
  std::chrono::milliseconds read_all_timeout{0};
  bool follow_redirects = true;
  int max_redirects = 10;
  bool https_only = false;                         // the first address and every redirect
  std::optional<std::uint64_t> max_body_bytes;     // `request` and `read_all`; none: kDefaultMaxBodyBytes
  // Offered encodings, decoded on arrival; "identity" asks for the body as stored (resumed
  // downloads); empty offers none. A request header Accept-Encoding replaces it.
  std::string accept_encoding{kDefaultAcceptEncoding};
  std::string extra_ca_file;                       // PEM, trusted besides the system's CAs
  // What the idle, head and read-all time-outs and the waits' limits are measured by; empty:
  // the steady clock. Connecting and `total_timeout` always run on the library's own clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is; set a Content-Type header with it

  static HttpRequest get(std::string url, HttpHeaders headers = {});
  static HttpRequest post(std::string url, std::string body, std::string content_type, HttpHeaders headers = {});
  static HttpRequest post_json(std::string url, std::string json_text, HttpHeaders headers = {});
};

// The final response's head: after redirects, only the last response's headers.
struct HttpHead {
  int status = 0;
  std::string reason;         // as sent; the canonical phrase when the server sent none (HTTP/2)
  HttpHeaders headers;        // in arrival order, duplicates kept, values as received (raw bytes)
  std::string effective_url;  // the address the response came from

  bool success() const { return status >= 200 && status <= 299; }
  // First value of the header, names compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  // The announced Content-Length; none when absent, malformed, or when a content encoding
  // other than identity makes it count encoded bytes.
  std::optional<std::uint64_t> content_length() const;
  // "404 Not Found": the canonical phrase, else the server's, else the number alone.
  std::string status_text() const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;  // decoded
};

enum class HttpErrorKind {
  invalid_request,   // unparsable address, bad header, bad method
  refused_address,   // not https on an https-only client
  connect,           // resolving, connecting, proxy
  tls,               // handshake or certificate verification
  timeout,           // connect, total, idle, head or read-all time-out
  redirect,          // too many, or to a refused scheme
  too_large,         // body over `max_body_bytes`
  broken_body,       // connection lost or body cut after the head
  decoding,          // content encoding could not be decoded
  cancelled,         // HttpCanceller::cancel
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string text;
  int status = 0;  // the final status when the head had arrived, else 0
};

// "404 Not Found"-style text for any code: canonical phrase, else `reason`, else the number.
std::string http_status_text(int status, std::string_view reason = {});
// The canonical reason phrase, empty when the code has none.
std::string_view canonical_reason_phrase(int status);
// "HTTP 404 Not Found from https://host/path": a client description of an unwanted status.
std::string http_status_error_text(const HttpHead& head);

// The PEM text of every CA a client trusts: the system's bundle (the one this HTTP library was
// built to use) followed by `extra_ca_file` when given. For programs with a CA option of their
// own (pip's --cert), so they trust what the application trusts, and no less.
std::expected<std::string, std::string> trusted_ca_bundle_text(const std::string& extra_ca_file);

class HttpTransfer;

// Cancels a transfer from any thread; stays valid (and harmless) after the transfer is gone.
class HttpCanceller {
 public:
  void cancel() const;
  bool cancelled() const;

 private:
  friend class HttpTransfer;
  struct State;
  std::shared_ptr<State> state_;
};

// One request in flight, driven by its owner's calls: the request goes out and bytes arrive
// only while the owner waits in one of them (up to about 1 MiB is buffered, then the
// connection is left unread; the idle clock stops too). Not thread-safe except through
// `canceller()`. Destroying it drops the connection at once.
class HttpTransfer {
 public:
  HttpTransfer(HttpTransfer&&) noexcept;
  HttpTransfer& operator=(HttpTransfer&&) noexcept;
  ~HttpTransfer();

  // Waits at most `limit` for the final response head. true: `head()` is ready; false: the
  // limit passed first (call again, nothing is lost). An error ends the transfer.
  std::expected<bool, HttpError> wait_head(std::chrono::milliseconds limit);
  // Waits as long as it takes (bounded by the client's time-outs and by cancel).
  std::expected<HttpHead, HttpError> head();
  // Valid after `wait_head` returned true.
  const HttpHead& current_head() const;

  struct Chunk {
    std::string_view data;  // valid until the next call on this transfer
    bool end = false;       // the body is complete
    // data empty and !end: `limit` passed without a byte
  };
  // The next piece of the body (up to about 1 MiB), waiting at most `limit`. The head is
  // awaited first when it has not arrived yet.
  std::expected<Chunk, HttpError> next_chunk(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // The rest of the body; refused with `too_large` past `max_bytes` (default: the client's
  // `max_body_bytes`, else kDefaultMaxBodyBytes), both when announced and while reading.
  std::expected<std::string, HttpError> read_all(std::optional<std::uint64_t> max_bytes = std::nullopt);

  HttpCanceller canceller() const;
  void cancel() { canceller().cancel(); }

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpTransfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpStreamResult {
  HttpHead head;
  std::uint64_t body_bytes = 0;
  bool stopped = false;  // a callback asked to stop; not an error
};

class HttpClient {
 public:
  // Fails only on unusable options: an unreadable CA file or a CA file without a certificate,
  // negative time-outs, a user agent with line breaks.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options);

  const HttpClientOptions& options() const;

  // Never fails here: a bad address or refused scheme surfaces at the first wait.
  HttpTransfer open(const HttpRequest& request) const;

  std::expected<HttpResponse, HttpError> request(const HttpRequest& request) const;
  std::expected<HttpResponse, HttpError> get(const std::string& url, HttpHeaders headers = {}) const {
    return request(HttpRequest::get(url, std::move(headers)));
  }

  // `on_head` may refuse the response (return false: stopped, no body read); `on_chunk` gets
  // the body in pieces and returns false to stop.
  std::expected<HttpStreamResult, HttpError> stream(const HttpRequest& request,
                                                    const std::function<bool(const HttpHead&)>& on_head,
                                                    const std::function<bool(std::string_view)>& on_chunk) const;

 private:
  friend class HttpTransfer;
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared);
  std::shared_ptr<const Shared> shared_;
};

}  // namespace kembry::platform
