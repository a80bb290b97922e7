// The headless shell under connections that never finish, descriptors that run out and a page
// that stops reading: a headless Kembry of its own, driven over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// kembry --headless with a private home and runtime folder, the given connection bounds and,
// when `descriptors` is set, that descriptor limit.
class Core {
 public:
  explicit Core(const std::string& limits, int descriptors = 0) {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fs::create_directories(dir_ / "home");
    std::string script = descriptors ? fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", descriptors) : "exec \"$0\" \"$@\"";
    auto ready = dir_ / "ready";
    auto spawned = platform::ChildProcess::spawn(
        {.program = "/bin/sh",
         .args = {"-c", script, KEMBRY_TESTHOOKS_BINARY, "--headless", "--ready-file", ready.string()},
         .env_set = {{"HOME", (dir_ / "home").string()},
                     {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                     {"XDG_DATA_HOME", (dir_ / "home/data").string()},
                     {"XDG_CONFIG_HOME", (dir_ / "home/config").string()},
                     {"KEMBRY_TEST_HEADLESS_LIMITS", limits}},
         .env_unset = {"KEMBRY_ENDPOINTS_FILE", "DISPLAY", "WAYLAND_DISPLAY", "KEMBRY_TEST_REPORT_FILE"},
         .output = platform::OutputMode::file,
         .output_file = dir_ / "out.txt"});
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return;
    process_.emplace(std::move(*spawned));
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(ready) || !alive(); })) << "no ready file";
    if (!fs::exists(ready)) return;
    // http://127.0.0.1:PORT/#token=TOKEN
    std::string address = test::read_file(ready);
    auto colon = address.rfind(':');
    auto slash = address.find('/', colon);
    std::from_chars(address.data() + colon + 1, address.data() + slash, port_);
    token_ = address.substr(address.find("token=") + 6);
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }
  ~Core() {
    if (!process_) return;
    (void)process_->kill_group();
    (void)process_->wait();
  }
  bool alive() {
    if (!process_) return false;
    auto state = process_->try_wait();
    return state && !*state;
  }
  std::string output() { return fs::exists(dir_ / "out.txt") ? test::read_file(dir_ / "out.txt") : ""; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  test::TempDir dir_;
  std::optional<platform::ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A connection that sends what it is told and never reads (unless asked whether it is closed).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The core closed it (end of stream or a reset); whatever the core sent first is read and dropped.
  bool closed_by_core() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A page on the core's socket, each step bounded in time.
class Page {
 public:
  Page(const Core& core, int receive_buffer = 0) : core_(core), ws_(ioc_), receive_buffer_(receive_buffer) {}

  // Starts connecting and the socket handshake; `opened` tells how it went.
  void begin_open() {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.open(tcp::v4());
    if (receive_buffer_) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer_));
    std::string origin = fmt::format("http://127.0.0.1:{}", core_.port());
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    socket.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), core_.port()), [this](beast::error_code ec) {
      if (ec) {
        open_result_ = ec;
        return;
      }
      ws_.async_handshake(fmt::format("127.0.0.1:{}", core_.port()), "/ipc?token=" + core_.token(),
                          [this](beast::error_code ec) { open_result_ = ec; });
    });
  }
  // Waits for the open begun; false while it is still under way after `limit`.
  bool wait_open(std::chrono::milliseconds limit) {
    return drive([&] { return open_result_.has_value(); }, limit);
  }
  bool opened() const { return open_result_ && !*open_result_; }
  std::string open_error() const { return open_result_ ? open_result_->message() : "under way"; }
  bool open(std::chrono::milliseconds limit = 20s) {
    begin_open();
    return wait_open(limit) && opened();
  }

  // The next message; nullopt when the socket ended (see `ended`) or nothing came in `limit`.
  std::optional<json> next(std::chrono::milliseconds limit = 30s) {
    std::optional<beast::error_code> read;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) { read = ec; });
    if (!drive([&] { return read.has_value(); }, limit)) {
      beast::get_lowest_layer(ws_).close();
      drive([&] { return read.has_value(); }, 5s);
      return std::nullopt;
    }
    if (*read) {
      ended_ = *read;
      return std::nullopt;
    }
    return json::parse(beast::buffers_to_string(buffer_.data()));
  }
  const std::optional<beast::error_code>& ended() const { return ended_; }
  std::uint16_t close_code() const { return static_cast<std::uint16_t>(ws_.reason().code); }

  void send(const json& message) { send_text(message.dump()); }
  void send_text(const std::string& text) {
    std::optional<beast::error_code> written;
    ws_.text(true);
    ws_.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { written = ec; });
    ASSERT_TRUE(drive([&] { return written.has_value(); }, 30s)) << "the core does not take the message";
    ASSERT_FALSE(*written) << written->message();
  }

  // Sends {id, cmd|op, args} and reads until its answer; other messages are skipped.
  json call(std::string_view key, std::string_view name, json args = json::object()) {
    std::int64_t id = ++last_id_;
    send(json{{"id", id}, {std::string(key), name}, {"args", std::move(args)}});
    return answer(id);
  }
  // Sends {"id":N,"cmd":name,"args":ARGS} with ARGS as given, whatever it holds.
  json call_raw(std::string_view name, const std::string& args) {
    std::int64_t id = ++last_id_;
    send_text(fmt::format(R"({{"id":{},"cmd":{},"args":{}}})", id, json(name).dump(), args));
    return answer(id);
  }
  json answer(std::int64_t id) {
    for (;;) {
      auto message = next();
      if (!message) return json{{"err", "(no answer: the socket ended or stayed silent)"}};
      if (message->contains("id") && (*message)["id"] == id) return *message;
    }
  }
  json command(std::string_view name, json args = json::object()) { return call("cmd", name, std::move(args)); }
  json operation(std::string_view name, json args) { return call("op", name, std::move(args)); }

  void close() { beast::get_lowest_layer(ws_).close(); }

 private:
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (ioc_.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  const Core& core_;
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int receive_buffer_;
  beast::flat_buffer buffer_;
  std::optional<beast::error_code> open_result_;
  std::optional<beast::error_code> ended_;
  std::int64_t last_id_ = 0;
};

// A hardware or monitor answer is the machine's figures or an error text; never zeros.
void expect_figures_or_error(const json& answer, const char* figure) {
  if (answer.contains("err")) {
    EXPECT_TRUE(answer["err"].is_string()) << answer.dump();
    return;
  }
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_GT(answer["ok"][figure].get<double>(), 0.0) << answer.dump();
}

bool hardware_read(Page& page) {
  auto answer = page.command("get_hardware_info");
  expect_figures_or_error(answer, "cpu_threads");
  if (answer.contains("ok")) {
    EXPECT_GT(answer["ok"]["ram_total_gb"].get<double>(), 0.0) << answer.dump();
  }
  return answer.contains("ok");
}

}  // namespace

// More idle connections than may be pending: the oldest are closed at once, an opened page is
// never among them, and a page that comes after them still opens and is answered.
TEST(HeadlessBounds, PendingConnectionsAreCappedOldestFirst) {
  Core core("handshake_ms=60000 max_pending=8");
  ASSERT_TRUE(core.port()) << core.output();
  Page early(core);
  ASSERT_TRUE(early.open());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(core.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto closed = [&] {
    int n = 0;
    for (auto& c : idle) n += c->closed_by_core() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return closed() == 32; })) << closed() << " of 40 closed";
  EXPECT_FALSE(idle.back()->closed_by_core()) << "the newest pending connection went first";

  Page late(core);
  ASSERT_TRUE(late.open()) << core.output();
  EXPECT_TRUE(hardware_read(late));
  EXPECT_TRUE(hardware_read(early)) << "an opened page was taken for a pending connection";
}

// Connections that have not opened a socket within the handshake time are closed, whatever
// they sent; an opened page stays.
TEST(HeadlessBounds, PendingConnectionsEndAfterTheHandshakeTime) {
  Core core("handshake_ms=300");
  ASSERT_TRUE(core.port()) << core.output();
  Page page(core);
  ASSERT_TRUE(page.open());
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", core.port());
  struct Case {
    const char* name;
    std::string sends;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"half a request", "GET / HTTP/1.1\r\n" + host},
      {"a request line a byte at a time", "GET /ipc?token="},
      {"a served request, then silence", "GET /no-such-asset HTTP/1.1\r\n" + host + "\r\n"},
      {"an upgrade without the token", "GET /ipc HTTP/1.1\r\n" + host +
                                           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const auto& c : cases) {
    connections.push_back(std::make_unique<RawConnection>(core.port()));
    ASSERT_TRUE(connections.back()->connected()) << c.name;
    connections.back()->send(c.sends);
  }
  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(test::wait_until([&] { return connections[i]->closed_by_core(); })) << cases[i].name << " stayed open";
  }
  EXPECT_TRUE(hardware_read(page)) << "the opened page was closed with the pending connections";
}

// Descriptors run out, first through a flood of idle connections, then through opened pages:
// the core keeps accepting (closing pending connections, else waiting), hardware and monitor
// reads answer errors rather than zeros, and everything works again once descriptors are free.
TEST(HeadlessBounds, OutOfDescriptors) {
  Core core("handshake_ms=1500 max_pending=100000 accept_backoff_ms=50", 64);
  ASSERT_TRUE(core.port()) << core.output();

  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawConnection>(core.port()));
  // Until the core has taken the whole flood, a page is one more stranger's connection and may
  // be closed for room like the others; once it has, it gets in.
  std::unique_ptr<Page> page;
  for (int attempt = 0; attempt < 10 && !page; ++attempt) {
    auto next = std::make_unique<Page>(core);
    if (next->open(30s)) page = std::move(next);
  }
  ASSERT_TRUE(page) << core.output();
  ASSERT_TRUE(test::wait_until(
      [&] {
        bool read = hardware_read(*page);
        expect_figures_or_error(page->command("get_system_monitor"), "ram_total_gb");
        return read;
      },
      60s, 100ms))
      << "the hardware never became readable again";
  ASSERT_TRUE(test::wait_until([&] {
    return std::all_of(flood.begin(), flood.end(), [](auto& c) { return c->closed_by_core(); });
  })) << "idle connections outlived the handshake time";

  // Pages take the rest, until one cannot get in.
  std::vector<std::unique_ptr<Page>> pages;
  std::unique_ptr<Page> stuck;
  for (int i = 0; i < 80 && !stuck; ++i) {
    auto next = std::make_unique<Page>(core);
    next->begin_open();
    if (next->wait_open(3s)) {
      ASSERT_TRUE(next->opened()) << "page " << pages.size() << " was refused instead of waiting: "
                                  << next->open_error();
      pages.push_back(std::move(next));
    } else {
      stuck = std::move(next);
    }
  }
  ASSERT_TRUE(stuck) << "80 pages opened under a limit of 64 descriptors";
  hardware_read(*page);
  EXPECT_TRUE(core.alive());

  // Descriptors come free: the waiting page gets in and reads the machine.
  for (int i = 0; i < 6 && !pages.empty(); ++i) {
    pages.back()->close();
    pages.pop_back();
  }
  ASSERT_TRUE(stuck->wait_open(20s) && stuck->opened()) << "accepting did not resume";
  EXPECT_TRUE(test::wait_until([&] { return hardware_read(*stuck); }, 30s, 100ms));
  EXPECT_TRUE(core.alive()) << core.output();
}

// A page that stops reading is closed with 1008 once what it is owed passes the bound; the
// other page keeps working and the core keeps running.
TEST(HeadlessBounds, PageThatDoesNotReadIsClosedWithPolicyError) {
  Core core("handshake_ms=60000 max_unsent_bytes=262144");
  ASSERT_TRUE(core.port()) << core.output();
  Page silent(core, 4096);  // a small receive window, so the kernel holds little for it
  ASSERT_TRUE(silent.open());
  ASSERT_EQ(silent.operation("event.listen", {{"event", "flood"}}).value("ok", json(0)), json(nullptr));
  Page busy(core);
  ASSERT_TRUE(busy.open());

  // 16 MiB of events for the page that does not read; each emit is answered after its events
  // were handed to the pages, so the last answer means all of them were.
  const std::string chunk(128 * 1024, 'x');
  constexpr int kEvents = 128;
  for (int i = 0; i < kEvents; ++i) {
    auto answer = busy.operation("event.emit", {{"event", "flood"}, {"payload", chunk}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
  }
  EXPECT_TRUE(hardware_read(busy));

  int received = 0;
  while (auto message = silent.next()) {
    if (message->value("event", "") == "flood") ++received;
  }
  ASSERT_TRUE(silent.ended()) << "the page was neither closed nor sent everything";
  EXPECT_EQ(*silent.ended(), websocket::error::closed) << silent.ended()->message();
  EXPECT_EQ(silent.close_code(), 1008);
  EXPECT_LT(received, kEvents) << "everything was kept for the page";
  EXPECT_TRUE(hardware_read(busy));
  EXPECT_TRUE(core.alive());
}

// Tokens of 200 KB the reader stops in, and nesting far past the bound, in messages and in a
// stored document: each call is answered with its route's text quoting a short end of the token,
// and the core lives on.
TEST(HeadlessBounds, LongBadTokensAndDeepValuesAreAnsweredAndTheCoreLives) {
  Core core("handshake_ms=60000");
  ASSERT_TRUE(core.port()) << core.output();
  Page page(core);
  ASSERT_TRUE(page.open());
  test::TempDir store;
  const std::string models = (store / "ModelHub").string();
  for (const auto& v : test::hostile_json_values()) {
    SCOPED_TRACE(v.name);
    // Replies are JSON: a byte that is not UTF-8 arrives replaced.
    const std::string description = text::lossy_utf8(v.description);
    // A text message is UTF-8 by the socket's own rules; the page cannot send the others.
    if (text::is_valid_utf8(v.text)) {
      auto message = page.call_raw("get_auto_start", R"({"x":)" + v.text + "}");
      EXPECT_TRUE(test::is_short_refusal(message.value("err", ""), "the message is not JSON: " + description))
          << message.dump().substr(0, 400);
    }

    test::write_file(store / "ModelHub/custom_models.json", R"({"models":[{"id":"a","x":)" + v.text + "}]}");
    auto stored = page.command("get_custom_models", {{"modelRoot", models}});
    EXPECT_TRUE(test::is_short_refusal(stored.value("err", ""), "我的模型数据格式无效：" + description))
        << stored.dump().substr(0, 400);
  }
  EXPECT_EQ(page.command("get_auto_start").value("ok", json()), json(false));
  EXPECT_TRUE(core.alive());
}
