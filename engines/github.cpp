/*
 * Builds the HTTPS client for environment commands and performs its requests. fetch_text GETs and
 * reads a whole body under caller-given message templates, and fetch_json parses that body. The
 * address helpers percent-encode a release tag and check that a URL starts with the configured web
 * origin. download_release_asset refuses any other address, streams chunks into a truncated file,
 * samples the speed every 500 ms, sends progress at most every 100 ms, and returns the byte count
 * only after fsync and close both succeed.
 */
#include "engines/github.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engines/progress.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;
using namespace std::chrono;

std::expected<platform::HttpClient, std::string> environment_http_client(const Services& services,
                                                                         std::chrono::seconds timeout) {
  auto options = core::http_client_options(services.endpoints);
  // A timeout set in the services overrides the caller's value; the same value bounds each of the
  // four phases below.
  auto t = services.http_timeout.value_or(std::chrono::milliseconds(timeout));
  options.user_agent = std::string(kEnvironmentUserAgent);
  options.connect_timeout = t;
  options.head_timeout = t;
  options.idle_timeout = t;
  options.read_all_timeout = t;
  options.https_only = true;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(fmt::format("创建 GitHub 网络客户端失败：{}", client.error()));
  return client;
}

std::expected<std::string, std::string> fetch_text(const platform::HttpClient& client, const std::string& url,
                                                   const FetchMessages& m, platform::HttpHeaders headers,
                                                   std::uint64_t max_bytes) {
  auto transfer = client.open(platform::HttpRequest::get(url, std::move(headers)));
  auto head = transfer.head();
  // The message fields are templates built at run time, hence fmt::runtime; each receives the
  // client's text for its failure.
  if (!head) return std::unexpected(fmt::format(fmt::runtime(m.send), head.error().text));
  if (!head->success()) return std::unexpected(fmt::format(fmt::runtime(m.status), platform::http_status_error_text(*head)));
  auto body = transfer.read_all(max_bytes);
  if (!body) return std::unexpected(fmt::format(fmt::runtime(m.body), body.error().text));
  return std::move(*body);
}

std::expected<json, std::string> fetch_json(const platform::HttpClient& client, const std::string& url,
                                            const FetchMessages& m) {
  auto body = fetch_text(client, url, m);
  if (!body) return std::unexpected(body.error());
  try {
    // A parse exception is reported with the body template, the same one used for a failed body
    // read.
    return read_json(*body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format(fmt::runtime(m.body), json_error_text(e)));
  }
}

std::string release_by_tag_url(std::string_view api_origin, std::string_view owner, std::string_view repository,
                               std::string_view tag) {
  // Everything but the unreserved characters is escaped, "+" included: some servers read a
  // bare "+" in a path as a space.
  std::string encoded;
  // Each byte outside A–Z, a–z, 0–9 and "-._~" becomes %XX in upper-case hex; for example "b1+x"
  // encodes as "b1%2Bx".
  for (unsigned char c : text::trim_unicode(tag)) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    encoded += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return fmt::format("{}/repos/{}/{}/releases/tags/{}", api_origin, owner, repository, encoded);
}

bool is_github_address(std::string_view url, std::string_view web_origin) {
  return url.size() > web_origin.size() && url.starts_with(web_origin) && url[web_origin.size()] == '/';
}

std::expected<std::uint64_t, std::string> download_release_asset(Services& s, const platform::HttpClient& client,
                                                                  const std::string& url, const fs::path& destination,
                                                                  std::uint64_t offset, std::uint64_t total,
                                                                  const std::string& label, std::string_view event) {
  // Checked before any connection, so no other host is contacted.
  if (!is_github_address(url, s.endpoints.github_web_origin)) {
    return std::unexpected(fmt::format("{}下载地址不是受信任的 GitHub HTTPS 地址。", label));
  }
  auto transfer = client.open(platform::HttpRequest::get(url));
  auto head = transfer.head();
  if (!head) return std::unexpected(fmt::format("{}下载连接失败：{}", label, head.error().text));
  if (!head->success()) {
    return std::unexpected(fmt::format("{}下载请求失败：{}", label, platform::http_status_error_text(*head)));
  }
  // O_TRUNC empties any existing file, so a retry starts from zero instead of appending.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("创建{}临时文件失败：{}", label, error_text(errno)));
  // Closes the descriptor on every early return; it is set to -1 before the explicit close so the
  // descriptor is never closed twice.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  const auto started = s.steady_clock();
  auto last_sample = started;
  std::uint64_t written = 0, at_last_sample = 0, speed = 0;
  std::optional<steady_clock::time_point> last_event;
  for (;;) {
    auto chunk = transfer.next_chunk();
    if (!chunk) return std::unexpected(fmt::format("{}下载中断：{}", label, chunk.error().text));
    if (chunk->end) {
      // The fsync and the close are checked separately, so a failure of either is reported instead
      // of the byte count.
      if (::fsync(fd) != 0) return std::unexpected(fmt::format("保存{}文件失败：{}", label, error_text(errno)));
      closer.fd = -1;
      if (::close(fd) != 0) return std::unexpected(fmt::format("保存{}文件失败：{}", label, error_text(errno)));
      return written;
    }
    const char* p = chunk->data.data();
    std::size_t left = chunk->data.size();
    while (left > 0) {
      // write may accept only part of the buffer, so the loop continues from the new offset; EINTR
      // retries the same bytes.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("写入{}文件失败：{}", label, error_text(errno)));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written += chunk->data.size();
    auto now = s.steady_clock();
    if (now - last_sample >= milliseconds(500)) {
      // Speed covers only the bytes since the last sample; for example, 2 MB over 0.5 s gives 4
      // MB/s. It stays 0 until the first 500 ms have passed.
      speed = bytes_per_second(written - at_last_sample, duration<double>(now - last_sample).count());
      last_sample = now;
      at_last_sample = written;
    }
    if (!last_event || now - *last_event >= milliseconds(100)) {
      last_event = now;
      // `offset` holds the bytes of earlier assets, so several downloads report one running total
      // against `total`.
      std::uint64_t done = offset + written;
      emit_download_progress(s.events, event,
                             {running_percent(done, total), done, total, speed, fmt::format("正在下载{}…", label)});
    }
  }
}

}  // namespace kembry::engines
