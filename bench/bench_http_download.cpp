// Streams one large body from fakehub (loopback HTTPS, a separate process) into a file, with
// `curl -s -o FILE` and with our client, and prints the client's throughput as a ratio of
// curl's together with the client's memory growth.
//
//   bench_http_download [SIZE]     SIZE in bytes, with an optional K, M or G suffix; default 2G
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using Clock = std::chrono::steady_clock;

namespace {

// Times downloading one pattern body of SIZE bytes over loopback HTTPS from a spawned fakehub,
// with curl and with HttpClient in two modes: polled chunks from open() and a write callback
// through stream(). It waits for the port and CA lines fakehub writes to its output file, then
// runs two rounds that alternate curl and the client. Every saved file is checked against the
// pattern before its time counts, and each method keeps its best time. Proxy variables and
// CURL_CA_BUNDLE are unset for every child. The output is MiB/s, ratios to curl, and growth of
// this process's peak RSS.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  std::uint64_t scale = 1;
  // A single K, M or G suffix, either case, multiplies by 2^10, 2^20 or 2^30 and is stripped
  // before parsing; 2G gives 2 x 1073741824 = 2147483648 bytes.
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': case 'k': scale = 1ull << 10; break;
      case 'M': case 'm': scale = 1ull << 20; break;
      case 'G': case 'g': scale = 1ull << 30; break;
      default: break;
    }
    if (scale != 1) s.remove_suffix(1);
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // No digits, a sign, trailing text or overflow of the digits all give nullopt, e.g. "12x" or a
  // bare "G".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n * scale;
}

// kB value of a /proc/self/status line such as VmRSS or VmHWM.
std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key matches only when a colon follows it at once, so a longer name sharing the prefix is
    // skipped; stoull skips the spaces and stops at " kB", so "VmHWM:    20480 kB" gives 20480.
    // Returns 0 if the key is absent.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Re-reads fakehub's whole output file on each call and returns the rest of the first line
// beginning with key and a space, e.g. "port 44321" gives 44321; nullopt until that line exists.
std::optional<std::string> printed(const std::filesystem::path& out, std::string_view key) {
  std::istringstream lines(test::read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(std::string(key) + " ")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// A wrong size or a stat error fails at once. Otherwise only the first and last n bytes are
// compared with the pattern at their offsets, n being the smaller of size and 1 MiB, so a body
// under 1 MiB is compared twice in full.
bool check_file(const std::filesystem::path& file, std::uint64_t size) {
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) != size || ec) return false;
  // The head and the tail against the pattern; all of it would double the run.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
  std::string head(n, '\0'), tail(n, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(n));
  in.seekg(static_cast<std::streamoff>(size - n));
  in.read(tail.data(), static_cast<std::streamsize>(n));
  return head == test::pattern_bytes(0, n) && tail == test::pattern_bytes(size - n, n);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  platform::http_global_init();
  std::uint64_t size = 2ull << 30;
  // The assignment inside the test rejects extra arguments, an unparsable size and a size of zero
  // alike, with status 2; with no argument the 2 GiB default stays.
  if (argc > 2 || (argc == 2 && !(size = parse_size(argv[1]).value_or(0)))) {
    std::fprintf(stderr, "usage: bench_http_download [SIZE[K|M|G]]\n");
    return 2;
  }
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  // fakehub is located relative to this executable: up two directories, then tests/support.
  const std::filesystem::path fakehub = self.parent_path().parent_path() / "tests" / "support" / "fakehub";
  test::TempDir dir;
  std::vector<std::string> clean_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                        "CURL_CA_BUNDLE"};

  auto server = platform::ChildProcess::spawn({.program = fakehub.string(),
                                               .args = {"--pattern", fmt::format("/blob={}", size), "--state-dir",
                                                        (dir / "state").string()},
                                               .env_unset = clean_env,
                                               .output = platform::OutputMode::file,
                                               .output_file = dir / "fakehub.txt"});
  if (!server) {
    std::fprintf(stderr, "bench_http_download: cannot start %s: %s\n", fakehub.c_str(), server.error().c_str());
    return 1;
  }
  std::optional<std::string> port, ca;
  // Polls the output file up to 1000 times, 10 ms apart, about 10 s in all, stopping once the ca
  // line appears; port is read again on each pass.
  for (int i = 0; i < 1000 && !ca; ++i) {
    port = printed(dir / "fakehub.txt", "port");
    ca = printed(dir / "fakehub.txt", "ca");
    if (!ca) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Used on every later failure path: SIGTERM, then up to 10 s waiting for the server to exit.
  auto stop_server = [&] {
    ::kill(server->pid(), SIGTERM);
    (void)server->wait_for(std::chrono::seconds(10));
  };
  if (!port || !ca) {
    std::fprintf(stderr, "bench_http_download: fakehub did not start\n");
    (void)server->kill_group();
    return 1;
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/blob", *port);
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("bench_http_download: %s bytes over loopback HTTPS from fakehub into a file\n",
              fmt::format("{}", size).c_str());

  // Best of two runs each, alternating, so neither side gets the warmer page cache.
  double curl_best = 1e300, transfer_best = 1e300, stream_best = 1e300;
  // Taken before any client exists; it is the base for the peak-RSS growth computed after both
  // rounds.
  std::uint64_t rss_before = status_kib("VmRSS");
  for (int round = 0; round < 2; ++round) {
    auto curl_file = dir / "curl.bin";
    auto t0 = Clock::now();
    // curl runs as a child, so its memory never enters this process's VmHWM, and its time includes
    // its own process start.
    auto curl = platform::run_process({.program = "curl",
                                       .args = {"-s", "-o", curl_file.string(), "--cacert", *ca, "--noproxy", "*", url},
                                       .env_unset = clean_env});
    double curl_s = seconds_since(t0);
    if (!curl || !curl->status.success() || !check_file(curl_file, size)) {
      std::fprintf(stderr, "bench_http_download: curl failed: %s\n",
                   curl ? platform::exit_status_text(curl->status).c_str() : curl.error().text.c_str());
      stop_server();
      return 1;
    }
    // Each file is removed once checked, so at most one body sits on disk at a time.
    std::filesystem::remove(curl_file);
    curl_best = std::min(curl_best, curl_s);

    // A new client each round; identity encoding keeps the body byte for byte equal to the pattern
    // check_file expects.
    auto client = platform::HttpClient::create({.user_agent = "Kembry/0.1 (model resource download)",
                                                .connect_timeout = std::chrono::seconds(30),
                                                .idle_timeout = std::chrono::seconds(120),
                                                .accept_encoding = "identity",
                                                .extra_ca_file = *ca});
    if (!client) {
      std::fprintf(stderr, "bench_http_download: %s\n", client.error().c_str());
      stop_server();
      return 1;
    }
    for (bool use_stream : {false, true}) {
      auto file = dir / "client.bin";
      // If open fails, fd is -1 and write_ok starts false; the download still runs, and the
      // failure is reported as "bad file".
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool write_ok = fd >= 0;
      // Loops over partial writes; a write returning 0 or -1 sets write_ok false and returns
      // false, which stops the polled loop and is what the callback returns to stream().
      auto write_all = [&](std::string_view data) {
        while (!data.empty()) {
          ssize_t n = ::write(fd, data.data(), data.size());
          if (n <= 0) return write_ok = false;
          data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      auto t1 = Clock::now();
      std::string error;
      if (use_stream) {
        auto r = client->stream(platform::HttpRequest::get(url), nullptr, write_all);
        if (!r) error = r.error().text;
      } else {
        // As downloads run: the head, then chunks with a 150 ms poll.
        auto transfer = client->open(platform::HttpRequest::get(url));
        // Stops on an error from next_chunk (kept in error), on the chunk marked end, or on a
        // failed write; otherwise each chunk's data is appended to the file.
        while (error.empty()) {
          auto chunk = transfer.next_chunk(std::chrono::milliseconds(150));
          if (!chunk) error = chunk.error().text;
          if (!chunk || chunk->end) break;
          if (!write_all(chunk->data)) break;
        }
      }
      if (fd >= 0) ::close(fd);
      double client_s = seconds_since(t1);
      // Success needs no transport error, every write to have succeeded and a file passing
      // check_file; when error is empty the message is "bad file".
      if (!error.empty() || !write_ok || !check_file(file, size)) {
        std::fprintf(stderr, "bench_http_download: client failed: %s\n", error.empty() ? "bad file" : error.c_str());
        stop_server();
        return 1;
      }
      std::filesystem::remove(file);
      (use_stream ? stream_best : transfer_best) = std::min(use_stream ? stream_best : transfer_best, client_s);
    }
  }
  // VmHWM is the peak RSS over the process's whole life, so this is how far the peak rose above
  // the RSS before the rounds; the min clamps the difference at zero.
  double rss_growth_mib = static_cast<double>(status_kib("VmHWM") - std::min(rss_before, status_kib("VmHWM"))) / 1024;
  stop_server();

  std::printf("  curl -s -o FILE           %8.3f s  %8.1f MiB/s\n", curl_best, mib / curl_best);
  // Ratios are curl time over client time, so a value above 1 means the client was faster: curl
  // 2.0 s against client 2.5 s prints 0.80.
  std::printf("  client, polled chunks     %8.3f s  %8.1f MiB/s  ratio %.2f x curl\n", transfer_best,
              mib / transfer_best, curl_best / transfer_best);
  std::printf("  client, stream callback   %8.3f s  %8.1f MiB/s  ratio %.2f x curl\n", stream_best, mib / stream_best,
              curl_best / stream_best);
  std::printf("  client peak RSS growth    %8.1f MiB\n", rss_growth_mib);
  return 0;
}
