// The steps that reach outside services: the package index probes, the runtime archive download
// and the newest Transformers release or commit.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "platform/json_text.hpp"
#include "platform/http.hpp"
#include "pyenv/pip_install.hpp"
#include "pyenv/python_runtime.hpp"
#include "pyenv/transformers_status.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times each address from just before the request until its response head arrives. Addresses that
// fail, or that answer with an unsuccessful head, are left out, and the rest keep their input
// order. Only a failure to create the client fails the whole call.
std::expected<std::vector<PipIndexLatency>, std::string> probe_pip_indexes(std::span<const std::string> addresses,
                                                                           const PyEnvSettings& settings) {
  platform::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(8);
  options.extra_ca_file = settings.endpoints.extra_ca_file;
  auto client = platform::HttpClient::create(options);
  if (!client) return std::unexpected(client.error());
  std::vector<PipIndexLatency> measured;
  for (const auto& address : addresses) {
    const auto started = Clock::now();
    // Only the head counts: the transfer is dropped before any of the body is read.
    auto transfer = client->open(platform::HttpRequest::get(address));
    auto head = transfer.head();
    if (!head || !head->success()) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Elapsed time is kept in whole milliseconds.
    measured.push_back({address, static_cast<std::uint64_t>(elapsed.count())});
  }
  return measured;
}

namespace {

constexpr const char* kRuntimeLabel = "Python 完整运行时";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* bytes, unsigned int size) {
  std::string out;
  // Writes two lowercase hex digits per byte, so a 32-byte SHA-256 becomes 64 characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One address: the archive streamed to disk while its SHA-256 is computed.
std::expected<void, std::string> download_one(const platform::HttpClient& client, const std::string& address,
                                              const fs::path& archive, std::string_view expected_sha256) {
  // DigestDeleter frees the digest context on every return path.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(fmt::format("创建下载客户端失败：{}", "SHA-256 unavailable"));
  }
  std::FILE* file = nullptr;
  std::string local_failure;
  std::optional<platform::HttpHead> refused;
  auto on_head = [&](const platform::HttpHead& head) {
    // A non-success head is remembered and the stream is refused before the file is created, so no
    // archive file is opened for it.
    if (!head.success()) {
      refused = head;
      return false;
    }
    // The "e" in the mode is a glibc extension that opens the file close-on-exec, which keeps it
    // out of child processes.
    file = std::fopen(archive.c_str(), "wbe");
    if (!file) {
      local_failure = fmt::format("创建{}文件失败：{}", kRuntimeLabel, error_text(errno));
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      local_failure = fmt::format("保存{}失败：{}", kRuntimeLabel, error_text(errno));
      return false;
    }
    return true;
  };
  auto streamed = client.stream(platform::HttpRequest::get(address), on_head, on_chunk);
  // fclose runs whenever the file was opened. Its failure is reported only when the stream
  // succeeded and nothing failed earlier, since an earlier error already explains the attempt.
  if (file && std::fclose(file) != 0 && local_failure.empty() && streamed) {
    local_failure = fmt::format("保存{}失败：{}", kRuntimeLabel, error_text(errno));
  }
  // Failures are checked in a fixed order: a local file error first, then a refused head, then the
  // stream's own error.
  if (!local_failure.empty()) return std::unexpected(local_failure);
  if (refused) {
    return std::unexpected(
        fmt::format("{}下载响应异常：{}", kRuntimeLabel, platform::http_status_error_text(*refused)));
  }
  if (!streamed) {
    const auto& error = streamed.error();
    // An error status of 0 selects the download-failed text; any other status selects the
    // read-failed text.
    if (error.status == 0) return std::unexpected(fmt::format("{}下载失败：{}", kRuntimeLabel, error.text));
    return std::unexpected(fmt::format("读取{}失败：{}", kRuntimeLabel, error.text));
  }
  // An empty expected checksum skips verification.
  if (!expected_sha256.empty()) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &size);
    const auto actual = hex(sum, size);
    // The expected value is lowercased before comparing, so an uppercase checksum in the settings
    // still matches the lowercase hex.
    if (actual != lower(expected_sha256)) {
      return std::unexpected(fmt::format("{}校验失败：SHA-256 为 {}，应为 {}", kRuntimeLabel, actual,
                                         lower(expected_sha256)));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> download_python_runtime(const PyEnvSettings& settings, const fs::path& archive,
                                                         std::span<const std::string> addresses) {
  // Addresses are tried in order, and the first full success returns at once.
  std::vector<std::string> failures;
  for (const auto& address : addresses) {
    std::expected<void, std::string> got;
    platform::HttpClientOptions options;
    // A new client with a 900-second total timeout is created for each address.
    options.total_timeout = std::chrono::seconds(900);
    options.extra_ca_file = settings.endpoints.extra_ca_file;
    if (auto client = platform::HttpClient::create(options); !client) {
      got = std::unexpected(fmt::format("创建下载客户端失败：{}", client.error()));
    } else {
      got = download_one(*client, address, archive, settings.runtime_archive_sha256);
    }
    if (got) return {};
    failures.push_back(fmt::format("{}: {}", address, got.error()));
    std::error_code ec;
    // A failed attempt's partial archive is removed, ignoring errors, before the next address
    // writes the same path.
    fs::remove(archive, ec);
  }
  std::string lines;
  // Each failure becomes its own "address: reason" line after the fixed heading. With no
  // addresses, the heading stands alone.
  for (const auto& f : failures) lines += "\n" + f;
  return std::unexpected("下载 Kembry 专用 Python 完整运行时失败：" + lines);
}

std::expected<std::string, std::string> check_transformers_latest(const PyEnvSettings& settings,
                                                                  std::string_view channel) {
  platform::HttpClientOptions options;
  options.user_agent = "Kembry/Transformers-Environment";
  options.total_timeout = std::chrono::seconds(15);
  options.extra_ca_file = settings.endpoints.extra_ca_file;
  auto client = platform::HttpClient::create(options);
  if (!client) return std::unexpected(fmt::format("创建版本检查客户端失败：{}", client.error()));
  // Any channel other than "stable" queries the main-branch commit on GitHub.
  const bool stable = channel == "stable";
  // Trailing slashes are stripped, so an origin given as "host/" or "host//" still joins the path
  // with exactly one slash.
  auto origin = [](std::string_view o) {
    while (o.ends_with('/')) o.remove_suffix(1);
    return std::string(o);
  };
  const std::string address = stable ? origin(settings.endpoints.pypi_origin) + "/pypi/transformers/json"
                                     : origin(settings.endpoints.github_api_origin) +
                                           "/repos/huggingface/transformers/commits/main";
  const char* query_failed = stable ? "查询 PyPI 最新版本失败：{}" : "查询 Transformers GitHub 主分支失败：{}";
  auto response = client->get(address);
  // fmt::runtime is needed because the format string is picked at run time and cannot be checked
  // at compile time.
  if (!response) return std::unexpected(fmt::format(fmt::runtime(query_failed), response.error().text));
  // Only statuses 400 to 599 are rejected here; any other status leaves the body to
  // latest_from_reply_body.
  if (response->head.status >= 400 && response->head.status <= 599) {
    return std::unexpected(
        fmt::format(fmt::runtime(query_failed), platform::http_status_error_text(response->head)));
  }
  return latest_from_reply_body(channel, response->body);
}

}  // namespace kembry::pyenv
