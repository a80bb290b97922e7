/*
 * Runs a loopback test server with two blocking accept loops, one for TLS and one for plain HTTP,
 * and gives each accepted socket its own thread. That thread reads one request, logs it, picks a
 * handler from the route table, and passes the result to `send`. `send` applies delays, gates,
 * Range rules, gzip, framing, stalls, cuts and drips while writing the head and body. One mutex
 * guards the routes, the request log, the connection list and the active count. The condition
 * variable wakes test-side waiters whenever the log or the active count changes. The destructor
 * must request stop and close the acceptors before it shuts down and joins the connection threads.
 */
#include "tests/support/fake_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <list>
#include <stdexcept>
#include <thread>

#include "platform/http.hpp"

namespace kembry::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound on one body write and the size of the per-response buffer, so even a many-GiB
// pattern body is produced and sent in pieces of at most 256 KiB.
constexpr std::size_t kWriteChunk = 256 * 1024;

// ASCII case-insensitive comparison used for header names and the Expect value; strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// 65521 is prime, so the table never lines up with power-of-two offsets; the added value
// changes with every pass through the table.
constexpr std::size_t kPeriod = 65521;

// Built once on first use through a function-local static, which the language initialises once
// even under concurrent first calls; each byte is the top byte of a successive 32-bit xorshift
// step.
const std::array<unsigned char, kPeriod>& pattern_table() {
  static const auto table = [] {
    std::array<unsigned char, kPeriod> t{};
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x >> 24);
    }
    return t;
  }();
  return table;
}

// Compresses the whole input in one deflate call with Z_FINISH; the output is sized from
// deflateBound plus slack so that one call can finish, and any result other than Z_STREAM_END
// throws.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the 15-bit window makes zlib write a gzip header and trailer instead of a zlib
  // wrapper, matching the Content-Encoding: gzip header sent with it.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd, and the stream is ended before a failure is thrown, so
  // zlib's state is freed on both paths.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Accepts only a complete unsigned decimal: empty text, a sign, trailing bytes ("12a" stops at
// 'a') or a value above 2^64-1 all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=N-" or "bytes=N-M", one range; anything else is no range at all.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view v) {
  // "bytes=100-199" gives {100, 199} and "bytes=100-" gives {100, none}; "bytes=-500" fails
  // because the empty first part does not parse, and "bytes=5-3" fails because the end lies before
  // the start.
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == v.npos || v.find(',') != v.npos) return std::nullopt;
  auto first = parse_u64(v.substr(0, dash));
  if (!first) return std::nullopt;
  auto rest = v.substr(dash + 1);
  if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>()};
  auto last = parse_u64(rest);
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, last};
}

// Turns %XX escapes into raw bytes and copies every other byte unchanged, including '+' and a '%'
// not followed by two hex digits.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Zero-timeout poll, so it never blocks and the wait loops can call it between short gate waits;
// any hang-up, error or invalid descriptor counts as the client being gone.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Gate::release() {
  {
    // The flag is set under the lock before notifying, so a waiter checking its predicate cannot
    // miss the release.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Gate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool Gate::wait(milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's final value, so a release that lands right at the timeout still yields
  // true.
  return cv_.wait_for(lock, limit, [&] { return released_; });
}

bool Gate::wait(std::stop_token stop, milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // This overload also wakes when `stop` is requested and then returns false unless the gate was
  // already released.
  return cv_.wait_for(lock, stop, limit, [&] { return released_; });
}

GatePtr make_gate() { return std::make_shared<Gate>(); }

// Fills the output run by run: each run copies table bytes from pos up to the end of the period,
// plus a value that depends on which pass through the table pos lies in. Example with offset 65520
// and length 3: the first run is index 65520, pass 0, add 0, one byte; the second is index 0, pass
// 1, add 1, two bytes.
void fill_pattern(char* out, std::uint64_t offset, std::size_t length, bool gguf) {
  const auto& table = pattern_table();
  std::size_t done = 0;
  while (done < length) {
    std::uint64_t pos = offset + done;
    std::size_t index = static_cast<std::size_t>(pos % kPeriod);
    std::uint64_t pass = pos / kPeriod;
    // Mixes the higher bits of the pass number in, so passes 256 apart get different add values
    // (they differ by 7 modulo 256); the sum wraps to one byte.
    auto add = static_cast<unsigned char>(pass + (pass >> 8) * 7 + (pass >> 16) * 13);
    std::size_t n = std::min(length - done, kPeriod - index);
    const unsigned char* src = table.data() + index;
    auto* dst = reinterpret_cast<unsigned char*>(out + done);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i] + add);
    done += n;
  }
  // Only positions 0-3 that fall inside this window are overwritten: a read at offset 2 gets "UF"
  // in its first two bytes, while a read at offset 4 or later gets none.
  if (gguf) {
    static constexpr char magic[] = "GGUF";
    for (std::uint64_t i = offset; i < 4 && i < offset + length; ++i) out[i - offset] = magic[i];
  }
}

std::string pattern_bytes(std::uint64_t offset, std::size_t length, bool gguf) {
  std::string out(length, '\0');
  fill_pattern(out.data(), offset, length, gguf);
  return out;
}

// Immutable description of where the bytes come from; Body holds it through a shared_ptr, so
// copying a Body copies only the pointer.
struct Body::Source {
  // Only the fields of the chosen kind are read: data for bytes, size and gguf for pattern, path
  // for file.
  enum class Kind { bytes, pattern, file } kind = Kind::bytes;
  std::string data;
  std::uint64_t size = 0;
  bool gguf = false;
  std::filesystem::path path;
};

Body Body::bytes(std::string data) {
  auto s = std::make_shared<Source>();
  s->kind = Source::Kind::bytes;
  s->data = std::move(data);
  return Body(std::move(s));
}

Body Body::pattern(std::uint64_t size, bool gguf) {
  auto s = std::make_shared<Source>();
  s->kind = Source::Kind::pattern;
  s->size = size;
  s->gguf = gguf;
  return Body(std::move(s));
}

Body Body::file(std::filesystem::path path) {
  auto s = std::make_shared<Source>();
  s->kind = Source::Kind::file;
  s->path = std::move(path);
  return Body(std::move(s));
}

// For a file the size is read from disk on every call, so a file changed after routing is served
// at its current size; a missing or unreadable file counts as 0 bytes.
std::uint64_t Body::size() const {
  switch (source_->kind) {
    case Source::Kind::bytes:
      return source_->data.size();
    case Source::Kind::pattern:
      return source_->size;
    case Source::Kind::file: {
      std::error_code ec;
      auto n = std::filesystem::file_size(source_->path, ec);
      return ec ? 0 : n;
    }
  }
  return 0;
}

// Callers keep offset+length within size(); the file kind opens the file anew on each call and
// reads until it has the length, reaches end of file or hits an error.
void Body::read(std::uint64_t offset, std::size_t length, char* out) const {
  switch (source_->kind) {
    case Source::Kind::bytes:
      std::memcpy(out, source_->data.data() + offset, length);
      return;
    case Source::Kind::pattern:
      fill_pattern(out, offset, length, source_->gguf);
      return;
    case Source::Kind::file: {
      int fd = ::open(source_->path.c_str(), O_RDONLY | O_CLOEXEC);
      std::size_t done = 0;
      while (fd >= 0 && done < length) {
        // pread takes an explicit offset, so no file position is shared; the loop is needed
        // because pread may return fewer bytes than asked.
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
      std::memset(out + done, 0, length - done);  // a file that shrank reads as zeros
      return;
    }
  }
}

// Used for gzip, so a gzip response holds its whole uncompressed body in memory whatever the
// Body's kind.
std::string Body::all() const {
  std::string out(size(), '\0');
  read(0, out.size(), out.data());
  return out;
}

// Only Content-Type is set; framing, Range mode and the other fields keep Response's defaults.
Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = Body::bytes(std::move(body));
  return r;
}

Response Response::json(std::string body, int status) { return text(status, std::move(body), "application/json"); }

// Headers and body stay empty, so with the default content_length framing the head carries
// Content-Length: 0.
Response Response::with_status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Returns the first match in arrival order; later values of a repeated header are not reached.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

struct FakeServer::Impl {
  // With `prefix` false the key is matched exactly against the path, or against the whole target
  // when it contains '?'; with `prefix` true it is matched as a leading part of the path.
  struct Route {
    std::string key;
    bool prefix = false;
    Handler handler;
  };
  // The fd lets the destructor shut down a socket whose thread is blocked, and `done` lets the
  // accept loop prune finished entries; both are read and written under the server mutex.
  struct Connection {
    int fd = -1;  // guarded by mutex; -1 once closed
    bool done = false;
    std::jthread thread;
  };

  const TestCertificates* certs = nullptr;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor tls_acceptor{io};
  tcp::acceptor plain_acceptor{io};
  std::uint16_t tls_port = 0;
  std::uint16_t plain_port = 0;
  std::stop_source stop;
  std::thread tls_thread;
  std::thread plain_thread;

  // Guards routes, log, connections, active and every Connection's fields; cv is notified when the
  // log changes and when a connection ends.
  mutable std::mutex mutex;
  mutable std::condition_variable_any cv;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  std::list<std::shared_ptr<Connection>> connections;
  int active = 0;

  // Binds to loopback only; port 0 lets the kernel choose, and the chosen port is read back from
  // the bound socket. reuse_address allows a fixed port to be rebound soon after an earlier server
  // closed it.
  std::uint16_t listen(tcp::acceptor& acceptor, std::uint16_t port) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(64);
    return acceptor.local_endpoint().port();
  }

  // The destructor's shutdown of the acceptor makes the blocking accept fail, and the stop check
  // after the error ends the loop instead of retrying.
  void accept_loop(tcp::acceptor& acceptor, bool use_tls) {
    while (!stop.stop_requested()) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(milliseconds(5));  // EMFILE and the like: do not spin
        continue;
      }
      // Holding the lock from the stop check through push_back means the destructor either finds
      // this connection in the list or this loop has already returned without starting it.
      std::lock_guard lock(mutex);
      if (stop.stop_requested()) return;
      // Pruning here keeps the list to live connections; destroying a done entry's jthread joins a
      // thread that is already past its last use of shared state.
      connections.remove_if([](const auto& c) { return c->done; });
      auto conn = std::make_shared<Connection>();
      conn->fd = socket.native_handle();
      ++active;
      // A raw pointer: the list owns the connection, and a thread must never hold the last
      // reference to the object that joins it.
      conn->thread = std::jthread([this, conn = conn.get(), use_tls, s = std::move(socket)]() mutable {
        // The cleanup runs under the mutex, so the destructor never calls shutdown on a descriptor
        // that has just been closed and could be reused.
        serve_connection(s, use_tls);
        std::lock_guard l(mutex);
        boost::system::error_code ignored;
        s.close(ignored);
        conn->fd = -1;
        conn->done = true;
        // Dropping the count and notifying wakes wait_until_idle.
        --active;
        cv.notify_all();
      });
      connections.push_back(conn);
    }
  }

  // A failed handshake ends the connection without a log entry; the TLS stream wraps the socket by
  // reference, so the raw socket stays usable for shutdown and close.
  void serve_connection(tcp::socket& socket, bool use_tls) {
    if (use_tls) {
      ssl::stream<tcp::socket&> stream(socket, tls);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      exchange(stream, socket, true);
    } else {
      exchange(socket, socket, false);
    }
  }

  // Scans routes in insertion order: an exact match assigns and breaks, so it beats any prefix
  // found earlier, while prefix routes keep the longest key seen. Example: with prefixes "/a/" and
  // "/a/b/", the path "/a/b/c" picks "/a/b/"; an exact key "/x?y=1" matches only that exact
  // target.
  Response respond_to(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      std::size_t best = 0;
      for (const auto& r : routes) {
        if (!r.prefix && (r.key.find('?') != std::string::npos ? r.key == request.target : r.key == request.path)) {
          handler = r.handler;
          break;
        }
        if (r.prefix && request.path.starts_with(r.key) && (!handler || r.key.size() > best)) {
          handler = r.handler;
          best = r.key.size();
        }
      }
    }
    // The handler is copied out and run after the lock is released, so a slow handler, or one that
    // calls back into the server, does not block other connections.
    if (!handler) return Response::text(404, "not found");
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Response::text(500, e.what());
    }
  }

  void update(std::size_t index, const std::function<void(RecordedRequest&)>& change) {
    std::lock_guard lock(mutex);
    // The index was taken when the request was logged; if the log has since shrunk below it, the
    // change is skipped.
    if (index < log.size()) change(log[index]);
    cv.notify_all();
  }

  // Waits for `gate` while the client stays, the server runs and `limit` has not passed.
  bool wait_gate(const Gate& gate, int fd, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      // Waits in 20 ms slices because a client hang-up can only be seen by polling between them;
      // the whole wait can overshoot `limit` by up to one slice.
      if (gate.wait(stop.get_token(), milliseconds(20))) return true;
      if (stop.stop_requested() || peer_gone(fd) || Clock::now() >= deadline) return false;
    }
  }

  // Sleeps for `delay` but returns at once when stop is requested; the predicate is always false
  // and the mutex is local, so only the timeout or stop can end it.
  void pause_for(milliseconds delay) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any c;
    c.wait_for(lock, stop.get_token(), delay, [] { return false; });
  }

  template <class Stream>
  void exchange(Stream& stream, tcp::socket& socket, bool use_tls) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A header above 64 KiB or a body above 64 MiB fails the read, so such a request is never
    // logged.
    parser.header_limit(64 * 1024);
    parser.body_limit(std::uint64_t{64} << 20);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    if (iequals(parser.get()[http::field::expect], "100-continue")) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return;
    }
    if (!parser.is_done()) {
      http::read(stream, buffer, parser, ec);
      if (ec) return;
    }
    const auto& req = parser.get();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    // With no '?', substr with npos keeps the whole target as the path and query stays empty.
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    rec.tls = use_tls;
    std::size_t index;
    {
      // The request is logged and waiters are woken before routing, so a test can see the request
      // while its response is still held.
      std::lock_guard lock(mutex);
      index = log.size();
      log.push_back(rec);
      cv.notify_all();
    }
    Response r = respond_to(rec);
    send(stream, socket, use_tls, rec, r, index);
  }

  template <class Stream>
  void send(Stream& stream, tcp::socket& socket, bool use_tls, const RecordedRequest& rec, const Response& r,
            std::size_t index) {
    const int fd = socket.native_handle();
    if (r.head_delay.count() > 0) pause_for(r.head_delay);
    if (r.hold_head && !wait_gate(*r.hold_head, fd, r.hold_limit)) return;
    if (stop.stop_requested()) return;

    // gzip replaces the body before sizing, so Content-Length and Range offsets count compressed
    // bytes.
    Body body = r.gzip ? Body::bytes(gzip(r.body.all())) : r.body;
    const std::uint64_t size = body.size();
    std::uint64_t start = 0;
    std::uint64_t length = size;
    int status = r.status;
    std::optional<std::string> content_range;
    auto range = rec.header("Range");
    // Range is applied only when the route answers 200; routes that set other statuses send their
    // whole body untouched.
    if (status == 200 && range) {
      switch (r.range) {
        case RangeMode::honour:
          if (auto parsed = parse_range(*range)) {
            if (parsed->first >= size) {
              status = 416;
              length = 0;
              content_range = fmt::format("bytes */{}", size);
            } else {
              std::uint64_t last = std::min(parsed->second.value_or(size - 1), size - 1);
              status = 206;
              start = parsed->first;
              length = last - start + 1;
              content_range = fmt::format("bytes {}-{}/{}", start, last, size);
            }
          }
          break;
        case RangeMode::ignore:
          break;
        case RangeMode::always_416:
          status = 416;
          length = 0;
          content_range = fmt::format("bytes */{}", size);
          break;
        case RangeMode::wrong_start:
          status = 206;
          // start and length are left at 0 and size, so the whole body goes out under the 206.
          content_range = size ? fmt::format("bytes 0-{}/{}", size - 1, size) : "bytes */0";
          break;
      }
    }

    auto named = [&](std::string_view name) {
      return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
    };
    // A custom reason is used only when Range handling did not change the status; otherwise 206
    // and 416 get their canonical phrases.
    std::string reason = (r.reason && status == r.status) ? *r.reason
                                                          : std::string(platform::canonical_reason_phrase(status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // Content-Length is the range length, kept even for HEAD and even when cut_after ends the body
    // early.
    if (r.framing == Framing::content_length && !named("Content-Length")) head += fmt::format("Content-Length: {}\r\n", length);
    if (r.framing == Framing::chunked && !named("Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    if (content_range && !named("Content-Range")) head += "Content-Range: " + *content_range + "\r\n";
    if (r.gzip && !named("Content-Encoding")) head += "Content-Encoding: gzip\r\n";
    // Each connection serves one exchange and is then shut down whatever this header says; a route
    // may still send its own Connection value.
    if (!named("Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    // Before each drip step: the gate of that step, else the gap; false when the client left.
    std::size_t drip_steps = 0;
    // One counter covers head and body steps, so when the head drips too, paced[0] gates the first
    // slice of the head.
    auto pace = [&]() -> bool {
      std::size_t i = drip_steps++;
      if (i < r.drip->paced.size()) return wait_gate(*r.drip->paced[i], fd, r.hold_limit);
      pause_for(r.drip->gap);
      return !stop.stop_requested() && !peer_gone(fd);
    };
    if (r.drip && r.drip->head) {
      // A step of 0 is treated as 1 so the loop always advances; a 100-byte head with step 10
      // takes 10 paced writes.
      const std::size_t step = std::max<std::size_t>(r.drip->step, 1);
      for (std::size_t at = 0; at < head.size(); at += step) {
        if (!pace()) return;
        asio::write(stream, asio::buffer(std::string_view(head).substr(at, step)), ec);
        if (ec) return;
      }
    } else {
      asio::write(stream, asio::buffer(head), ec);
      if (ec) return;
    }
    // The status is recorded only after the whole head is out, so a connection dropped during the
    // head leaves 0 in the log.
    update(index, [&](RecordedRequest& e) { e.status = status; });

    if (rec.method == "HEAD") length = 0;
    std::vector<char> buf(kWriteChunk);
    std::uint64_t sent = 0;
    // UINT64_MAX means never; both limits count bytes of this response's body from its first sent
    // byte, which is the range start for a 206.
    const std::uint64_t stall_at = r.stall_after.value_or(UINT64_MAX);
    const std::uint64_t cut_at = r.cut_after.value_or(UINT64_MAX);
    bool stalled = false;
    while (true) {
      if (sent >= cut_at) return;  // dropped by the caller's close, without close_notify
      if (!stalled && sent >= stall_at) {
        stalled = true;
        const Gate never;  // without a release the stall lasts until the client leaves or the limit
        if (!wait_gate(r.stall_release ? *r.stall_release : never, fd, r.hold_limit)) return;
      }
      if (sent >= length) break;
      // Clips each write to end exactly at the stall or cut point. Example: length 5000 with
      // stall_at 1000 writes 1000 bytes, waits, then sends the rest after the gate is released.
      std::uint64_t next = std::min({length, stalled ? UINT64_MAX : stall_at, cut_at});
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(next - sent, buf.size()));
      // Past drip.after every write is one step, preceded by its pace; before that, writes are
      // clipped to end exactly at `after`.
      if (r.drip && sent >= r.drip->after) {
        n = std::min(n, std::max<std::size_t>(r.drip->step, 1));
        if (!pace()) return;
      } else if (r.drip) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.drip->after - sent));
      }
      body.read(start + sent, n, buf.data());
      if (r.framing == Framing::chunked) {
        // Each write is one chunk with its size in hex, so every drip step is a chunk of its own.
        std::string size_line = fmt::format("{:x}\r\n", n);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(buf.data(), n),
                                                asio::buffer(std::string_view("\r\n"))};
        asio::write(stream, parts, ec);
      } else {
        asio::write(stream, asio::buffer(buf.data(), n), ec);
      }
      if (ec) return;
      sent += n;
      update(index, [&](RecordedRequest& e) { e.body_bytes_sent = sent; });
    }
    // The terminating zero chunk goes out only after the whole body; cuts, failed stalls and write
    // errors return before it.
    if (r.framing == Framing::chunked && rec.method != "HEAD") {
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return;
    }
    update(index, [&](RecordedRequest& e) { e.finished = true; });
    boost::system::error_code ignored;
    if (use_tls) {
      // The read side is shut first so the TLS shutdown sends close_notify and never waits
      // for the client's.
      socket.shutdown(tcp::socket::shutdown_receive, ignored);
      if constexpr (!std::is_same_v<Stream, tcp::socket>) stream.shutdown(ignored);
    } else {
      // Half-closing the send side gives the client EOF after the body; the connection thread
      // closes the socket fully afterwards.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  void add_route(std::string key, bool prefix, Handler handler) {
    std::lock_guard lock(mutex);
    // Replaces only a route with the same key and the same kind, so an exact route and a prefix
    // route with one key coexist.
    std::erase_if(routes, [&](const Route& r) { return r.key == key && r.prefix == prefix; });
    routes.push_back(Route{std::move(key), prefix, std::move(handler)});
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

// Certificates are loaded and both acceptors are listening before the accept threads start, so
// port() is valid at once and early connections queue in the backlog.
FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.certs = options.certs ? options.certs : &shared_test_certificates();
  s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  s.tls.use_certificate_chain(asio::buffer(s.certs->server_cert_pem));
  s.tls.use_private_key(asio::buffer(s.certs->server_key_pem), ssl::context::pem);
  s.tls_port = s.listen(s.tls_acceptor, options.port);
  s.plain_port = s.listen(s.plain_acceptor, options.http_port);
  s.tls_thread = std::thread([&s] { s.accept_loop(s.tls_acceptor, true); });
  s.plain_thread = std::thread([&s] { s.accept_loop(s.plain_acceptor, false); });
}

FakeServer::~FakeServer() {
  auto& s = *impl_;
  s.stop.request_stop();
  // shutdown() wakes a thread blocked in accept or in a read or write on that socket.
  ::shutdown(s.tls_acceptor.native_handle(), SHUT_RDWR);
  ::shutdown(s.plain_acceptor.native_handle(), SHUT_RDWR);
  // The accept threads are joined first, so no new connection can join the list while it is being
  // drained.
  s.tls_thread.join();
  s.plain_thread.join();
  // The list is swapped out under the lock and joined after unlocking, because each connection
  // thread takes the mutex as it ends and joining under the lock would deadlock.
  std::list<std::shared_ptr<Impl::Connection>> connections;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& c : s.connections) {
      // Shutting the socket wakes threads blocked in reads or writes; threads waiting on gates or
      // pauses end through the stop token.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    connections.swap(s.connections);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
}

std::uint16_t FakeServer::port() const { return impl_->tls_port; }
std::uint16_t FakeServer::http_port() const { return impl_->plain_port; }
std::string FakeServer::origin() const { return fmt::format("https://127.0.0.1:{}", impl_->tls_port); }
std::string FakeServer::url(std::string_view path) const { return origin() + std::string(path); }
std::string FakeServer::localhost_url(std::string_view path) const {
  return fmt::format("https://localhost:{}{}", impl_->tls_port, path);
}
std::string FakeServer::http_url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->plain_port, path);
}
const std::filesystem::path& FakeServer::ca_file() const { return impl_->certs->ca_file; }

void FakeServer::route(std::string path, Response response) {
  // Every request gets a copy of the same Response, so its gates are shared by all requests to
  // this route.
  impl_->add_route(std::move(path), false, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeServer::route(std::string path, std::vector<Response> sequence) {
  if (sequence.empty()) throw std::invalid_argument("empty response sequence");
  // An atomic counter gives concurrent requests distinct indexes; past the end the last response
  // repeats, so with three responses the fifth request gets the third.
  auto state = std::make_shared<std::pair<std::vector<Response>, std::atomic<std::size_t>>>(std::move(sequence), 0);
  impl_->add_route(std::move(path), false, [state](const RecordedRequest&) {
    std::size_t i = state->second++;
    return state->first[std::min(i, state->first.size() - 1)];
  });
}

void FakeServer::route(std::string path, Handler handler) { impl_->add_route(std::move(path), false, std::move(handler)); }

void FakeServer::route_prefix(std::string prefix, Response response) {
  impl_->add_route(std::move(prefix), true, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeServer::route_prefix(std::string prefix, Handler handler) {
  impl_->add_route(std::move(prefix), true, std::move(handler));
}

// The part of the path after the prefix is decoded and split on '/'; empty and "." segments are
// skipped and any ".." gives 404. Example: prefix "/files/" with "/files/a/%62.bin" maps to
// root/a/b.bin.
void FakeServer::serve_directory(std::string prefix, std::filesystem::path root) {
  std::string key = prefix;
  impl_->add_route(std::move(key), true, [prefix, root](const RecordedRequest& r) {
    std::string rel = percent_decode(std::string_view(r.path).substr(prefix.size()));
    std::filesystem::path path = root;
    std::size_t i = 0;
    while (i <= rel.size()) {
      auto slash = rel.find('/', i);
      std::string seg = rel.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
      if (seg == "..") return Response::text(404, "not found");
      if (!seg.empty() && seg != ".") path /= seg;
      if (slash == std::string::npos) break;
      i = slash + 1;
    }
    std::error_code ec;
    // Directories and missing paths give 404; a found file keeps status 200 and RangeMode honour,
    // so Range requests are answered with 206.
    if (!std::filesystem::is_regular_file(path, ec)) return Response::text(404, "not found");
    Response resp;
    resp.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    resp.body = Body::file(path);
    return resp;
  });
}

// Responses already in flight are unaffected, since each copied its handler before the lock was
// released.
void FakeServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

// Returns a copy taken under the lock, so later log updates never change it.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) { return r.path == path; }));
}

std::size_t FakeServer::total_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void FakeServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool FakeServer::wait_for_requests(std::string_view path, std::size_t n, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate recounts the whole log on each wakeup; wakeups come from the notifications sent
  // when a request is logged and when its log entry is updated.
  return impl_->cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                   [&](const auto& r) { return r.path == path; })) >= n;
  });
}

bool FakeServer::wait_for_total_requests(std::size_t n, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

// active rises when a connection is accepted and falls when its thread finishes, so this also
// waits for connections whose request never arrived.
bool FakeServer::wait_until_idle(milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->active == 0; });
}

}  // namespace kembry::test
