// fakehub: the loopback HTTPS fake as a program, for benchmarks and trying things by hand.
//
//   fakehub --root DIR [--port N] [--http-port N] [--pattern PATH=BYTES]... [--state-dir DIR]
//
// Serves the files below DIR at "/" with Range, and each --pattern route as a deterministic
// body of BYTES bytes. Prints "port N", "http_port N" and "ca FILE" (the CA to trust) on
// standard output, then runs until SIGINT or SIGTERM. Without --state-dir the CA lives in a
// temporary folder removed at exit.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry::test;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fakehub [--root DIR] [--port N] [--http-port N] [--pattern PATH=BYTES]... [--state-dir DIR]\n");
  return 2;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  FakeServer::Options options;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> state_dir;
  std::vector<std::pair<std::string, std::uint64_t>> patterns;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--root") {
      root = std::filesystem::path(value);
    } else if (arg == "--state-dir") {
      state_dir = std::filesystem::path(value);
    } else if (arg == "--port" || arg == "--http-port") {
      auto n = number(value);
      if (!n || *n > 65535) return usage();
      (arg == "--port" ? options.port : options.http_port) = static_cast<std::uint16_t>(*n);
    } else if (arg == "--pattern") {
      auto eq = value.find('=');
      auto size = eq == std::string_view::npos ? std::nullopt : number(value.substr(eq + 1));
      if (!size || value.front() != '/') return usage();
      patterns.emplace_back(std::string(value.substr(0, eq)), *size);
    } else {
      return usage();
    }
  }
  if (root && !std::filesystem::is_directory(*root)) {
    std::fprintf(stderr, "fakehub: %s is not a folder\n", root->c_str());
    return 2;
  }

  // Signals are taken by sigwait below, in no thread's handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<TempDir> temp;
  if (!state_dir) {
    temp = std::make_unique<TempDir>();
    state_dir = temp->path();
  }
  TestCertificates certs = make_test_certificates(*state_dir);
  options.certs = &certs;
  {
    FakeServer server(options);
    if (root) server.serve_directory("/", *root);
    for (const auto& [path, size] : patterns) {
      Response r;
      r.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
      r.body = Body::pattern(size);
      server.route(path, r);
    }
    std::printf("fakehub: serving %s at %s/\n", root ? root->c_str() : "(no folder)", server.origin().c_str());
    std::printf("port %u\nhttp_port %u\nca %s\n", server.port(), server.http_port(), certs.ca_file.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  return 0;
}
