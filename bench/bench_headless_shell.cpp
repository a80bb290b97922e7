// The headless shell against Python's http.server, both started by this process:
// start to ready, idle memory, and round trips of small calls on one kept-alive connection
// (the bridge's WebSocket for Kembry, HTTP/1.1 keep-alive GETs for Python).
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Compares the headless shell with a Python http.server child, both spawned here, on three counts:
// time from spawn to the first ready line, resident memory just after that line, and latency of
// many small calls over one kept-alive connection. start() yields a pid, an elapsed time and the
// ready line, and end() terminates and reaps that pid. main sets a private XDG_RUNTIME_DIR before
// any spawn so every child inherits it. It alternates 21 starts of each program, then makes 10,000
// calls against a fresh instance of each and prints medians, p99s and ratios.
extern char** environ;

namespace {

// Result of start(): the child's pid, milliseconds from just before the spawn until the ready line
// arrived or the pipe closed, and that line without its newline; line stays empty if stdout closes
// first.
struct Started {
  pid_t pid = -1;
  double ms = 0;
  std::string line;  // the first line the program printed
};

// Sorts a copy, so the caller's samples keep their order, and returns the upper middle element:
// index 10 of 21 start times, index 5000 of 10,000 round trips.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank on the sorted copy, clamped to the last index: for 10,000 samples and p = 0.99 the
// index is min(9999, 9900) = 9900.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Spawns argv with stdout on a pipe; returns once `ready` says so.
Started start(const std::vector<std::string>& argv, const std::function<bool(const std::string&)>& ready_line) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the write end becomes stdout and the read end is closed, so only this process
  // reads the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Started s;
  // The clock starts before posix_spawn, so process creation and the program's own startup both
  // count toward ms.
  auto t0 = Clock::now();
  if (posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  ::close(out[1]);
  // With the parent's write end closed above, read() returns 0 once the child closes stdout or
  // exits, ending the loop without a ready line.
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
    // Only the text up to the first newline is tested and stored; bytes read past it are not kept.
    auto nl = text.find('\n');
    if (nl != std::string::npos && ready_line(text.substr(0, nl))) {
      s.line = text.substr(0, nl);
      break;
    }
  }
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

// SIGTERM, then a blocking waitpid, so the child is reaped before the caller goes on to the next
// start.
void end(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

// Reads /proc/PID/status token by token: each line's first token is compared with VmRSS:, the
// number after it (kB) is returned, and the rest of any other line is skipped; 0 if the key or the
// file is absent.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// Kembry writes its address to the ready file; the first stdout line is the same address.
Started start_kembry() {
  return start({KEMBRY_BINARY, "--headless"}, [](const std::string& l) { return l.starts_with("http://"); });
}

Started start_python(const fs::path& root) {
  // HTTP/1.1 so that one connection carries every request, as the bridge's socket does.
  std::string code =
      "import http.server as h, functools, sys\n"
      "h.SimpleHTTPRequestHandler.protocol_version = 'HTTP/1.1'\n"
      "h.SimpleHTTPRequestHandler.log_message = lambda *a: None\n"
      "h.SimpleHTTPRequestHandler.disable_nagle_algorithm = True\n"
      "s = h.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[1]))\n"
      "print('port', s.server_address[1], flush=True)\n"
      "s.serve_forever()\n";
  // The script binds port 0 so the OS picks a free port, prints "port N" with flush so it reaches
  // the pipe at once, and serves the scratch folder passed as argv[1].
  return start({"/usr/bin/python3", "-c", code, root.string()}, [](const std::string& l) { return l.starts_with("port"); });
}

std::vector<double> kembry_round_trips(const std::string& address, int calls) {
  auto url_port = address.substr(std::string("http://127.0.0.1:").size());
  std::string port = url_port.substr(0, url_port.find('/'));
  std::string token = address.substr(address.find("token=") + 6);
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  // Nagle is off so each small frame goes out at once; the Python handler turns it off too,
  // keeping both sides comparable.
  ws.next_layer().set_option(tcp::no_delay(true));
  std::string host = "127.0.0.1:" + port;
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ipc?token=" + token + "&window=main");
  beast::flat_buffer buffer;
  ws.read(buffer);  // the shell's hello
  // Emptying the buffer here keeps the hello from being parsed as the first reply.
  buffer.consume(buffer.size());
  std::vector<double> rtts;
  for (int i = 1; i <= calls; ++i) {
    // The id is the loop index starting at 1, so the reply check can match it; the command's
    // folder argument names a path that does not exist.
    std::string call = R"({"id":)" + std::to_string(i) +
                       R"(,"cmd":"get_cached_transformers_environments","args":{"environmentsRoot":"/nonexistent"}})";
    // Only the write and the blocking read of one frame are timed; parsing and checking stay
    // outside the measurement.
    auto t0 = Clock::now();
    ws.write(net::buffer(call));
    ws.read(buffer);
    rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    // A reply must echo the same id and carry ok; value() falls back to 0, which never equals an
    // id here since ids start at 1. Any mismatch ends the run with status 1.
    if (reply.value("id", 0) != i || !reply.contains("ok")) {
      std::fprintf(stderr, "unexpected reply %s\n", reply.dump().c_str());
      std::exit(1);
    }
  }
  ws.close(websocket::close_code::normal);
  return rtts;
}

// HTTP/1.1 GETs of the small file on one keep-alive connection; the flat_buffer is reused, so
// bytes read past one response remain for the next read.
std::vector<double> python_round_trips(const std::string& port, int calls) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve("127.0.0.1", port));
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<double> rtts;
  for (int i = 0; i < calls; ++i) {
    http::request<http::empty_body> req(http::verb::get, "/small.json", 11);
    req.set(http::field::host, "127.0.0.1:" + port);
    req.keep_alive(true);
    http::response<http::string_body> res;
    auto t0 = Clock::now();
    http::write(stream, req);
    http::read(stream, buffer, res);
    rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A non-200 status ends the whole run with status 1 and no message.
    if (res.result() != http::status::ok) std::exit(1);
  }
  return rtts;
}

}  // namespace

int main() {
  // A private runtime folder: the single-instance guard of a running Kembry must not interfere.
  fs::path scratch = fs::temp_directory_path() / ("kembry-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "run");
  // Restricted to the owner, then exported so every child spawned after this point inherits it.
  fs::permissions(scratch / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
  // The file python_round_trips requests; the scratch folder is also the Python server's document
  // root.
  std::ofstream(scratch / "small.json") << R"({"ok":true})";

  const int starts = 21;
  std::vector<double> k_start, p_start;
  long k_rss = 0, p_rss = 0;
  // The two programs alternate so neither gets a consistently warmer cache; memory is sampled only
  // in the last round, after the ready line and before end().
  for (int i = 0; i < starts; ++i) {
    auto k = start_kembry();
    k_start.push_back(k.ms);
    if (i == starts - 1) k_rss = rss_kib(k.pid);
    end(k.pid);
    auto p = start_python(scratch);
    p_start.push_back(p.ms);
    if (i == starts - 1) p_rss = rss_kib(p.pid);
    end(p.pid);
  }
  std::printf("start to ready (median of %d): kembry %.1f ms, python3 http.server %.1f ms, ratio %.2f (target <= 150 ms)\n",
              starts, median(k_start), median(p_start), median(k_start) / median(p_start));
  std::printf("idle RSS after start: kembry %.1f MiB, python3 http.server %.1f MiB, ratio %.2f (target <= 40 MiB)\n",
              double(k_rss) / 1024, double(p_rss) / 1024, double(k_rss) / double(p_rss));

  const int calls = 10000;
  // Fresh instances for the round trips, each stopped before the other starts, so they never run
  // at the same time.
  auto k = start_kembry();
  auto k_rtt = kembry_round_trips(k.line, calls);
  end(k.pid);
  auto p = start_python(scratch);
  // The ready line is "port N"; substr(5) drops "port " and leaves the number, e.g. 8123.
  auto p_rtt = python_round_trips(p.line.substr(5), calls);
  end(p.pid);
  std::printf("%d calls on one connection, median round trip: kembry bridge %.3f ms (p99 %.3f), "
              "python3 http.server GET %.3f ms (p99 %.3f), ratio %.2f (target <= 1 ms)\n",
              calls, median(k_rtt), percentile(k_rtt, 0.99), median(p_rtt), percentile(p_rtt, 0.99),
              median(k_rtt) / median(p_rtt));
  // Removes the scratch folder along with the runtime folder the children used.
  fs::remove_all(scratch);
  return 0;
}
