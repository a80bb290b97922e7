/*
 * Drives sync_model_library against a loopback fake server that serves the library address. The
 * tests check the error text for each kind of failing reply, and check that library.json is
 * written only for a valid document of at most kModelLibraryLimit bytes. The Sync fixture takes
 * the default endpoints, points the library URL at the fake and adds the fake's CA file. serve
 * replaces the route before each run, so one fixture and one root can take a series of replies in
 * turn and still show what was left on disk.
 */
#include <gtest/gtest.h>

#include "core/endpoints.hpp"
#include "models/model_library.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Body;
using test::Response;

namespace {

// root lies under the temporary directory and does not exist until a sync creates it; tests read
// library.json there to see whether a sync stored anything.
struct Sync {
  test::ScopedCleanEnvironment clean_env;
  test::TempDir dir;
  test::FakeServer fake;
  core::Endpoints endpoints = core::default_endpoints();
  std::string root = (dir / "ModelHub").string();
  Sync() {
    endpoints.model_library_url = fake.url("/api/model-library.json");
    endpoints.extra_ca_file = fake.ca_file().string();
  }
  std::expected<json, std::string> run() { return sync_model_library(root, endpoints); }
  void serve(Response r) { fake.route("/api/model-library.json", std::move(r)); }
};

// A valid library document of exactly `size` bytes.
std::string library_of_size(std::size_t size) {
  // The padding sits inside a string field, so the document stays valid JSON and reaches exactly
  // size bytes. size must be at least the head and tail lengths combined.
  std::string head = R"({"schema_version":1,"library_version":"v","models":[],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

}  // namespace

// Every failing reply goes to the same root in turn: a 500, IDs "a" and "a " that clash once
// trimmed, unparseable JSON, over-deep nesting and a redirect to plain HTTP. The final check shows
// that none of them left a library.json behind.
TEST(ModelLibrarySync, StatusAndBodyFailuresLeaveNoFile) {
  Sync s;
  s.serve(Response::with_status(500));
  EXPECT_EQ(s.run().error(), "服务器返回 HTTP 500 Internal Server Error");
  s.serve(Response::json(R"({"schema_version":1,"library_version":"v","models":[{"id":"a","name":"x"},{"id":"a ","name":"y"}]})"));
  EXPECT_EQ(s.run().error(), "模型 ID 重复：a");
  s.serve(Response::text(200, "{not json"));
  EXPECT_EQ(s.run().error().rfind("服务器 JSON 格式错误：", 0), 0u);
  // Refused before anything is stored: a later start must not read it back.
  s.serve(Response::json(R"({"schema_version":1,"models":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  // Column 157 is the 29-character prefix plus 128 brackets. The outer object is level 1, so that
  // 128th '[' is the first value past 128 levels.
  EXPECT_EQ(s.run().error(), "服务器 JSON 格式错误：nesting deeper than 128 levels at line 1 column 157");
  // A redirect from the fake's HTTPS origin to its plain HTTP address is reported as a download
  // failure, not followed.
  s.serve(Response::redirect(s.fake.http_url("/api/model-library.json")));
  EXPECT_EQ(s.run().error().rfind("下载模型库失败：", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(s.root) / "library.json"));
}

// A document of exactly the limit is accepted and stored. One byte more is refused whether it
// arrives with a length header, chunked or gzip-compressed, so the bound applies to decoded bytes
// and not to bytes on the wire.
TEST(ModelLibrarySync, TheTenMebibyteLimit) {
  Sync s;
  s.serve(Response::json(library_of_size(kModelLibraryLimit)));
  auto exact = s.run();
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(fs::path(s.root) / "library.json"), kModelLibraryLimit);

  const std::string too_large = "模型库文件超过 10 MB 限制";
  s.serve(Response::json(library_of_size(kModelLibraryLimit + 1)));
  EXPECT_EQ(s.run().error(), too_large);
  s.serve(Response{.body = Body::bytes(library_of_size(kModelLibraryLimit + 1)), .framing = test::Framing::chunked});
  EXPECT_EQ(s.run().error(), too_large);
  // Small on the wire, too large once decoded.
  s.serve(Response{.body = Body::bytes(library_of_size(kModelLibraryLimit + 1)), .gzip = true});
  EXPECT_EQ(s.run().error(), too_large);
  // An announced length above the limit fails before any body byte is read.
  s.serve(Response{.body = Body::pattern(kModelLibraryLimit + 1), .stall_after = 0, .hold_limit = 60s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.run().error(), too_large);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(fs::file_size(fs::path(s.root) / "library.json"), kModelLibraryLimit);  // the earlier library stays
}
