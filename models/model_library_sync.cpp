// The download half of the model library synchronisation.
#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "models/model_library.hpp"
#include "platform/http.hpp"

namespace kembry::models {

std::expected<json, std::string> sync_model_library(std::string_view model_root, const core::Endpoints& endpoints,
                                                    FileOps& ops, std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.user_agent = "Kembry/0.1 (official model library sync)";
  options.total_timeout = timeout;
  // The options ask for HTTPS only and cap the body at kModelLibraryLimit bytes. extra_ca_file
  // comes straight from the endpoints.
  options.https_only = true;
  options.max_body_bytes = kModelLibraryLimit;
  options.extra_ca_file = endpoints.extra_ca_file;
  auto client = platform::HttpClient::create(options);
  if (!client) return std::unexpected(fmt::format("创建网络客户端失败：{}", client.error()));

  const std::string& url = endpoints.model_library_url;
  auto transfer = client->open(platform::HttpRequest::get(url));
  auto head = transfer.head();
  if (!head) return std::unexpected(fmt::format("下载模型库失败：{}", head.error().text));
  // A status the head does not count as success ends the sync with its status text; nothing is
  // read or written.
  if (!head->success()) return std::unexpected(fmt::format("服务器返回 HTTP {}", head->status_text()));
  const std::string too_large = "模型库文件超过 10 MB 限制";
  // An advertised length above the limit is refused before any body byte is read. A missing length
  // leaves the check to read_all.
  if (auto length = head->content_length(); length && *length > kModelLibraryLimit) return std::unexpected(too_large);
  // The cap also holds for the decoded bytes of a compressed body: reading stops past it.
  auto body = transfer.read_all(kModelLibraryLimit);
  if (!body) {
    // A too-large read gives the same message as an advertised oversize; every other read error
    // keeps its own text.
    if (body.error().kind == platform::HttpErrorKind::too_large) return std::unexpected(too_large);
    return std::unexpected(fmt::format("读取模型库响应失败：{}", body.error().text));
  }
  // The configured address, not any other, is what the meta records as source_url.
  return install_downloaded_library(model_root, *body, url, ops);
}

}  // namespace kembry::models
