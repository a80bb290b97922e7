/*
 * Serves the embedded page over loopback HTTP and upgrades /ipc to a WebSocket driven by the
 * bridge. Impl owns a single-threaded io_context: accept makes an HttpSession per connection and
 * lists it as pending, with a cap, until it shows the token. An HttpSession checks Host, then
 * serves assets or hands a valid /ipc socket to a SocketSession, which attaches to the event hub,
 * passes incoming messages to the bridge and queues outgoing ones under a byte limit. run binds,
 * publishes the address with its token and runs the loop until an exit signal or restart stops it.
 */
#include "shells/headless/headless_shell.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <list>
#include <fmt/format.h>
#include <set>

#include "platform/json_text.hpp"
#include "frontend/asset_table.hpp"

namespace kembry::shells {
using platform::HandOver;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// 32 bytes from the kernel become 64 lowercase hex characters; getrandom may fill fewer bytes than
// asked or be interrupted, so it loops until all are set.
std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += std::size_t(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Every byte is compared whatever the first difference, so the time taken does not depend on
  // where the strings differ; only a length mismatch returns early.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `key` in a query string, undecoded (the page sends hex and plain labels).
std::string query_value(std::string_view target, std::string_view key) {
  // Example: "/ipc?token=ab&window=w2#x" gives "ab" for token and "w2" for window; a missing key
  // and a key without '=' both give an empty string.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) {
  // "/ipc?token=ab" and "/ipc#x" both give "/ipc".
  auto end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

std::expected<void, std::string> write_ready_file(const std::filesystem::path& path, const std::string& text) {
  // It carries the token: readable by this user only, and never seen half-written.
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), error_text(errno)));
  std::string_view rest = text;
  // write may take only part of the text, so it loops on the rest and retries on EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", tmp.string(), error_text(err)));
    }
    rest.remove_prefix(std::size_t(n));
  }
  ::close(fd);
  // rename replaces the target in one step, so a reader finds either the old file or the whole new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("{}: {}", path.string(), error_text(errno)));
  }
  return {};
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("`{}` is not HOST:PORT", text));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") {
    return std::unexpected(fmt::format("`{}`: the headless shell listens on 127.0.0.1 only", text));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits within range: "80x", "70000" and an empty port are refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::unexpected(fmt::format("`{}`: the port must be a number from 0 to 65535", text));
  }
  return std::uint16_t(port);
}

bool headless_host_allowed(std::string_view host, std::uint16_t port) {
  std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool headless_origin_allowed(std::string_view origin, std::string_view host) {
  return !host.empty() && origin == fmt::format("http://{}", host);
}

namespace {

// A connection that has not opened its socket yet: listed oldest first, so the oldest can be
// closed when there are too many or descriptors run out.
class PendingConnection {
 public:
  virtual ~PendingConnection() = default;
  // Closes the socket; the connection's handlers then end it.
  virtual void drop() = 0;

 private:
  friend struct kembry::shells::HeadlessShell::Impl;
  // Set while the connection is in Impl::pending, pointing at its node for erasure in constant
  // time; reset once unlisted or dropped.
  std::optional<std::list<std::weak_ptr<PendingConnection>>::iterator> place_;
};

bool out_of_descriptors(const beast::error_code& ec) {
  // Only OS error codes count; these are accept failures from running out of descriptors or kernel
  // memory.
  if (ec.category() != boost::system::system_category()) return false;
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

struct HeadlessShell::Impl : ShellHost {
  explicit Impl(ShellDeps d)
      : deps(std::move(d)), ioc(1), exit_signal(ioc), accept_pause(ioc) {}

  ShellDeps deps;
  HeadlessLimits limits;
  // Before the io_context: sessions it destroys with its handlers unlist themselves here.
  std::list<std::weak_ptr<PendingConnection>> pending;
  net::io_context ioc;
  net::posix::stream_descriptor exit_signal;
  net::steady_timer accept_pause;
  std::unique_ptr<Bridge> bridge;
  std::string token;
  // Read back after listen, so the Host check uses the real port when 0 was asked.
  std::uint16_t port = 0;
  bool restart = false;

  // All on the io thread.
  void list_pending(const std::shared_ptr<PendingConnection>& connection) {
    pending.push_back(connection);
    connection->place_ = std::prev(pending.end());
    // With max_pending 64 the 65th listed connection closes the oldest live one; the loop also
    // stops when nothing is left to drop.
    while (pending.size() > limits.max_pending && drop_oldest_pending()) {
    }
  }
  void unlist_pending(PendingConnection& connection) {
    if (!connection.place_) return;
    pending.erase(*connection.place_);
    connection.place_.reset();
  }
  bool drop_oldest_pending() {
    while (!pending.empty()) {
      auto oldest = pending.front().lock();
      pending.pop_front();
      if (!oldest) continue;
      // Reset before drop, so the connection's destructor does not erase the node already popped
      // here.
      oldest->place_.reset();
      oldest->drop();
      return true;
    }
    return false;
  }

  // ShellHost: there are no windows; the pages that are connected stand for them.
  std::vector<std::string> window_labels() override {
    // A set, so two sockets for the same window give one label, in sorted order.
    std::set<std::string> labels;
    for (auto& c : deps.events->channels()) labels.insert(c->window_label());
    return {labels.begin(), labels.end()};
  }
  std::expected<void, std::string> window_action(std::string_view, WindowAction) override { return {}; }
  void request_restart() override {
    // Posted so the flag and the stop happen on the io thread whichever thread asks; run then
    // returns with restart set.
    net::post(ioc, [this] {
      restart = true;
      ioc.stop();
    });
  }

  void accept(tcp::acceptor& acceptor);
};

namespace {

class SocketSession final : public PageChannel, public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(tcp::socket socket, std::string label, HeadlessShell::Impl& shell)
      : ws_(std::move(socket)), label_(std::move(label)), shell_(shell), give_up_(ws_.get_executor()) {}

  const std::string& window_label() const override { return label_; }

  void post(std::string message) override {
    // Hops to the socket's executor so the queue is only touched there; the captured pointer keeps
    // the session alive until enqueue runs.
    net::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      self->enqueue(std::move(message));
    });
  }

  void start(http::request<http::string_body> request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = shell_.limits.handshake_timeout;
    // No idle timeout and no pings: a quiet page keeps its socket; only the opening handshake is
    // time-limited.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxMessageBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Attached only once the handshake succeeds; on failure nothing holds the session and it is
      // released.
      self->shell_.deps.events->attach(self);
      ordered_json hello;
      const char* home = std::getenv("HOME");
      hello["hello"]["platform"] = {{"separator", "/"}, {"home", home ? home : ""}};
      self->post(to_compact_json(hello));
      self->read_next();
    });
  }

 private:
  void read_next() {
    // One read at a time; each completion reads again, so the loop ends only on an error, which
    // closes the session.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // A page being closed gets no more answers, so its calls are not run.
      if (!self->closing_) self->shell_.bridge->handle(self, text);
      self->read_next();
    });
  }

  // The front of the queue is on the wire; `waiting_bytes_` counts what is behind it.
  void enqueue(std::string message) {
    if (closed_ || closing_) return;
    if (!queue_.empty()) {
      // The message on the wire is not counted: with an 8 MiB limit, 8 MiB may wait behind it and
      // one more byte overflows. A message over the limit on an empty queue is still sent.
      if (waiting_bytes_ + message.size() > shell_.limits.max_unsent_bytes) return overflow();
      waiting_bytes_ += message.size();
    }
    queue_.push_back(std::move(message));
    // Only the first queued message starts a write; later ones are sent in order by the write
    // handler.
    if (queue_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Popped only now because the write read its buffer until it ended.
      self->queue_.pop_front();
      if (ec || self->closed_) return self->close();
      // After an overflow the close frame follows the message that was on the wire.
      if (self->closing_) return self->send_close();
      if (self->queue_.empty()) return;
      // The new front is going on the wire, so it leaves the waiting count.
      self->waiting_bytes_ -= self->queue_.front().size();
      self->write_next();
    });
  }

  // The page does not read what it is sent: it gets no more, what it was owed goes now, and
  // the socket closes with 1008 once the message on the wire is out, or at once when that
  // does not happen within the handshake time.
  void overflow() {
    closing_ = true;
    shell_.deps.events->detach(this);
    drop_all_but_the_wire();
    give_up_.expires_after(shell_.limits.handshake_timeout);
    give_up_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // An error here means close cancelled the timer because the closing handshake finished
      // first.
      if (ec) return;
      beast::error_code ignored;
      // Closing the TCP socket under the WebSocket stream fails any pending read or close.
      beast::get_lowest_layer(self->ws_).close(ignored);
      self->close();
    });
  }

  void send_close() {
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "unread output over the limit"),
                    [self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void drop_all_but_the_wire() {
    if (queue_.size() > 1) queue_.erase(std::next(queue_.begin()), queue_.end());
    waiting_bytes_ = 0;
  }

  void close() {
    // Reached from reads, writes, the close handshake and the timer; only the first call acts.
    if (closed_) return;
    closed_ = true;
    // A write in progress still reads its buffer; it goes when that write ends.
    drop_all_but_the_wire();
    give_up_.cancel();
    shell_.deps.events->detach(this);
  }

  websocket::stream<tcp::socket> ws_;
  std::string label_;
  HeadlessShell::Impl& shell_;
  net::steady_timer give_up_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t waiting_bytes_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

class HttpSession final : public PendingConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, HeadlessShell::Impl& shell) : stream_(std::move(socket)), shell_(shell) {}
  // Leaves the pending list when the last handler holding the session lets go, such as after drop
  // or a timeout.
  ~HttpSession() override { shell_.unlist_pending(*this); }

  void start() { read_next(); }

  void drop() override { stream_.close(); }

 private:
  void read_next() {
    // A parser reads one message only, so each request gets a fresh one with the limits set again.
    parser_.emplace();
    parser_->header_limit(kMaxRequestBytes);
    parser_->body_limit(kMaxRequestBytes);
    // Covers the wait for the request too, so a connection idle between requests is closed after
    // this time.
    stream_.expires_after(shell_.limits.handshake_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->handle(self->parser_->release());
    });
  }

  void handle(http::request<http::string_body> request) {
    std::string host(request[http::field::host]);
    // Checked before any path, so assets and /ipc alike answer 403 to a Host naming neither
    // loopback form with this port.
    if (!headless_host_allowed(host, shell_.port)) {
      return respond(request, http::status::forbidden, "text/plain; charset=utf-8", "Forbidden\n");
    }
    std::string_view target(request.target().data(), request.target().size());
    if (path_of(target) == "/ipc") {
      if (!websocket::is_upgrade(request)) {
        return respond(request, http::status::bad_request, "text/plain; charset=utf-8", "Bad Request\n");
      }
      std::string origin(request[http::field::origin]);
      if (!same_secret(query_value(target, "token"), shell_.token) || !headless_origin_allowed(origin, host)) {
        // keep_alive false: the connection is shut after this answer, so another token cannot be
        // tried on it.
        return respond(request, http::status::forbidden, "text/plain; charset=utf-8", "Forbidden\n", false);
      }
      std::string label = query_value(target, "window");
      if (label.empty()) label = "main";
      // The token is right: no longer a stranger's connection, so neither counted nor closed
      // for room; its socket handshake has its own time limit.
      shell_.unlist_pending(*this);
      stream_.expires_never();
      // The socket moves to the session; once this handler returns, nothing holds this HttpSession
      // and it is destroyed.
      auto session = std::make_shared<SocketSession>(stream_.release_socket(), label, shell_);
      session->start(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed\n");
    }
    const auto* asset = shell_.deps.config->assets->find(target);
    if (!asset) return respond(request, http::status::not_found, "text/plain; charset=utf-8", "Not Found\n");
    auto body = frontend::decode_asset(*asset);
    if (!body) return respond(request, http::status::internal_server_error, "text/plain; charset=utf-8", body.error());
    respond(request, http::status::ok, std::string(frontend::content_type_for(asset->path)), std::move(*body));
  }

  void respond(const http::request<http::string_body>& request, http::status status, std::string type,
               std::string body, bool keep_alive = true) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-cache");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Referrer-Policy", "no-referrer");
    response->set("Content-Security-Policy", kContentSecurityPolicy);
    // Kept alive only when the caller allows it and the client asked for it.
    response->keep_alive(keep_alive && request.keep_alive());
    bool head = request.method() == http::verb::head;
    response->body() = std::move(body);
    // Content-Length is set from the full body before HEAD drops it, so HEAD reports the size GET
    // would send.
    response->prepare_payload();
    if (head) response->body().clear();
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
    // split stops the serializer after the header, which is all a HEAD response writes.
    if (head) serializer->split(true);
    // The handler holds response and serializer so both outlive the asynchronous write.
    auto done = [self = shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive()) {
        beast::error_code ignored;
        // Sends FIN without closing; with no operation left the session is released.
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_next();
    };
    stream_.expires_after(shell_.limits.handshake_timeout);
    if (head) {
      http::async_write_header(stream_, *serializer, done);
    } else {
      http::async_write(stream_, *serializer, done);
    }
  }

  beast::tcp_stream stream_;
  HeadlessShell::Impl& shell_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void HeadlessShell::Impl::accept(tcp::acceptor& acceptor) {
  // Each completion schedules the next accept, so one stays outstanding while the acceptor is
  // open.
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (out_of_descriptors(ec)) {
      // Linux takes the descriptor before it looks at the backlog, so this also comes with no
      // connection waiting: room is made only once one is. Then the oldest pending connection
      // goes, and without one accepting waits a while.
      acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](beast::error_code wait_error) {
        if (wait_error || !acceptor.is_open()) return;
        // Closing the oldest pending connection frees a descriptor, so accepting is retried at
        // once.
        if (drop_oldest_pending()) return accept(acceptor);
        accept_pause.expires_after(limits.accept_backoff);
        accept_pause.async_wait([this, &acceptor](beast::error_code pause_error) {
          if (!pause_error && acceptor.is_open()) accept(acceptor);
        });
      });
      return;
    }
    // Other accept errors are ignored and accepting goes on.
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HttpSession>(std::move(socket), *this);
      // Listed before start, so it counts toward max_pending from its first byte.
      list_pending(session);
      session->start();
    }
    accept(acceptor);
  });
}

HeadlessShell::HeadlessShell(ShellDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {
  impl_->bridge = std::make_unique<Bridge>(*impl_->deps.dispatcher, *impl_->deps.events, *impl_,
                                           impl_->deps.config->permissions, impl_->deps.updater, impl_->deps.opener);
  impl_->bridge->set_test_hooks(impl_->deps.test_hooks);
}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::on_hand_over(HandOver) {}

std::expected<ShellExit, std::string> HeadlessShell::run(const HeadlessOptions& options) {
  auto& s = *impl_;
  s.limits = options.limits;
  // With 0, list_pending would drop each new connection right after listing it.
  if (s.limits.max_pending == 0) s.limits.max_pending = 1;
  s.token = random_token();
  tcp::acceptor acceptor(s.ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again while earlier sockets on it are in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, ec.message()));
  // A restart executes the program anew; the listening socket must not leak into it.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  s.port = acceptor.local_endpoint().port();

  // The token sits in the fragment, which browsers keep out of HTTP requests; the page reads it
  // and sends it in the /ipc query.
  std::string address = fmt::format("http://127.0.0.1:{}/#token={}", s.port, s.token);
  if (options.ready_file) {
    // The ready file is written before the address is printed; a failure ends run before serving.
    if (auto written = write_ready_file(*options.ready_file, address + "\n"); !written) {
      return std::unexpected(written.error());
    }
  }
  std::fprintf(stdout, "%s\n", address.c_str());
  std::fflush(stdout);

  if (s.deps.exit_signal_fd >= 0) {
    // A copy: the descriptor itself stays open for whoever watches it next.
    int fd = ::fcntl(s.deps.exit_signal_fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      s.exit_signal.assign(fd);
      // Readable means the exit signal came: the loop stops with restart still false.
      s.exit_signal.async_wait(net::posix::descriptor_base::wait_read, [&s](beast::error_code error) {
        if (!error) s.ioc.stop();
      });
    }
  }
  s.accept(acceptor);
  // Serves every session on this thread until the loop is stopped.
  s.ioc.run();
  // restart is true only when request_restart stopped the loop.
  return ShellExit{s.restart};
}

}  // namespace kembry::shells
