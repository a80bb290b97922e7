// A stand-in for llama-server in tests. It prints its argv, one element per line, to standard
// output (the run log), binds --host/--port and answers GET /health as --fake-mode says:
//   ready        200 at once
//   loading:MS   503 for MS milliseconds, then 200
//   loading-until:FILE  503 until FILE exists, then 200 (a test ends the loading when it has seen it)
//   503          503 for ever
//   exit:MS      503 for MS milliseconds, then exits with status 3
//   hang         accepts and reads requests but never answers
// --fake-child-pid FILE forks a child into the server's process group and writes its pid there;
// --fake-record FILE appends "<pid>\n" so a test can count launches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string mode = "ready";
  std::string child_pid_file;
  std::string record_file;
};

void write_text(const std::string& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

long mode_millis(const std::string& mode) {
  auto colon = mode.find(':');
  return colon == std::string::npos ? 0 : std::atol(mode.c_str() + colon + 1);
}

void answer(int fd, int status) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Service Unavailable";
  std::string body = status == 200 ? R"({"status":"ok"})" : R"({"error":{"code":503,"message":"Loading model"}})";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::string read_request(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
  std::fflush(stdout);

  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host") o.host = argv[++i];
    else if (a == "--port") o.port = std::atoi(argv[++i]);
    else if (a == "--fake-mode") o.mode = argv[++i];
    else if (a == "--fake-child-pid") o.child_pid_file = argv[++i];
    else if (a == "--fake-record") o.record_file = argv[++i];
  }
  if (!o.record_file.empty()) write_text(o.record_file, std::to_string(::getpid()) + "\n", O_APPEND);
  if (!o.child_pid_file.empty()) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    write_text(o.child_pid_file, std::to_string(child), O_TRUNC);
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "fake llama-server: cannot listen on %s:%d: %s\n", o.host.c_str(), o.port, std::strerror(errno));
    return 1;
  }

  const auto started = Clock::now();
  const long millis = mode_millis(o.mode);
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(); };
  std::vector<int> held;  // "hang" keeps its connections open without answering
  for (;;) {
    if (o.mode.starts_with("exit:") && elapsed() >= millis) return 3;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = read_request(fd);
    if (o.mode == "hang") {
      held.push_back(fd);
      continue;
    }
    int status = 404;
    if (request.starts_with("GET /health ")) {
      bool ready = o.mode == "ready" || (o.mode.starts_with("loading:") && elapsed() >= millis) ||
                   (o.mode.starts_with("loading-until:") && ::access(o.mode.c_str() + 14, F_OK) == 0);
      status = ready ? 200 : 503;
    }
    answer(fd, status);
    ::close(fd);
  }
}
