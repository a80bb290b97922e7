/*
 * Downloads the environment library with a 45-second HTTP client and an 8 MiB cap on the body,
 * parses it, and only after parsing succeeds creates the cache folder and writes the library
 * there. Any failure returns a message instead of a result. Success reports the current wall-clock
 * time as Unix-timestamp text and the number of parsed environments, and to_json wraps both with a
 * success flag.
 */
#include "engines/library_sync.hpp"

#include <fmt/format.h>

#include "core/names.hpp"
#include "engines/github.hpp"
#include "engines/library.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library is a small document; anything far larger is not one.
constexpr std::uint64_t kLibraryMaxBytes = 8ull << 20;

ordered_json to_json(const LibrarySyncResult& r) {
  ordered_json j;
  j["success"] = true;
  j["updated_at"] = r.updated_at;
  j["environment_count"] = r.environment_count;
  return j;
}

std::expected<LibrarySyncResult, std::string> sync_environment_library(Services& s, const std::string& root_text) {
  auto client = environment_http_client(s, 45s);
  if (!client) return std::unexpected(client.error());
  auto body = fetch_text(*client, s.endpoints.environment_library_url,
                         {"同步环境库失败：{}", "同步环境库失败：{}", "解析环境库失败：{}"},
                         {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}}, kLibraryMaxBytes);
  if (!body) return std::unexpected(body.error());
  // The cache receives serialize_library_cache's rendering of the parsed library rather than the
  // downloaded text, so only what parsing accepted is stored.
  auto library = parse_environment_library(*body);
  if (!library) return std::unexpected(fmt::format("解析环境库失败：{}", library.error()));

  fs::path root(root_text);
  if (auto e = s.files->create_directories(root)) {
    return std::unexpected(fmt::format("创建环境库缓存目录失败：{}", error_text(e)));
  }
  if (auto r = write_environment_library_cache(*s.files, root, serialize_library_cache(*library)); !r) {
    return std::unexpected(r.error());
  }
  return LibrarySyncResult{unix_timestamp_text(s.wall_clock()), library->environments.size()};
}

}  // namespace kembry::engines
