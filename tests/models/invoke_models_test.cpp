// `kembry invoke` for the network commands of the model store, against the loopback fake
// through KEMBRY_ENDPOINTS_FILE, as a user or a script runs them.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/json_text.hpp"
#include "models/sha256.hpp"
#include "platform/process.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Body;
using test::Response;

namespace {

// Holds a temporary directory, a loopback fake server and an endpoints file that points both
// platform origins and the library URL at that fake. The file also names the fake's CA file as an
// extra CA. Members initialize in declaration order, so dir exists before endpoints is derived
// from it.
struct Invoker {
  test::TempDir dir;
  test::FakeServer fake;
  fs::path endpoints = dir / "endpoints.json";

  Invoker() {
    // The file is written once at construction, before any launch, because every child run reads
    // it through KEMBRY_ENDPOINTS_FILE.
    test::write_file(endpoints, json{{"huggingface_origin", fake.origin()},
                                     {"modelscope_origin", fake.origin()},
                                     {"model_library_url", fake.url("/api/model-library.json")},
                                     {"extra_ca_file", fake.ca_file().string()}}
                                    .dump());
  }
  // Builds "invoke <command> <json args>" for the test binary. It removes the variables listed by
  // machine_override_variables, sets only KEMBRY_ENDPOINTS_FILE, and bounds each run at 60
  // seconds.
  platform::ProcessSpec launch(std::string command, const json& args) {
    auto unset = test::machine_override_variables();
    return {.program = KEMBRY_BINARY,
            .args = {"invoke", std::move(command), args.dump()},
            .env_set = {{"KEMBRY_ENDPOINTS_FILE", endpoints.string()}},
            .env_unset = unset,
            .timeout = 60s};
  }
  // A launch failure is recorded as a non-fatal failure. An empty ProcessResult is then returned,
  // so the caller's checks fail on its fields instead of the test aborting.
  platform::ProcessResult run(std::string command, const json& args) {
    auto r = platform::run_process(launch(std::move(command), args));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(platform::ProcessResult{});
  }
};

// Parses each newline-separated stdout line as its own JSON value, which matches the
// one-event-per-line output that the download test reads.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Hex SHA-256 of the given bytes, used both for the expected digest passed in and for the check on
// the finished file.
std::string sha256_of(std::string_view bytes) {
  models::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace

// Trace: the fake serves a 3 MiB pattern but stalls after 1 MiB (1048576 bytes). The child is
// killed once the .part file holds exactly that much. The second run must resume with Range
// bytes=1048576- and finish with the digest of the whole pattern.
TEST(InvokeModels, ADownloadKilledMidTransferResumesWithTheRightDigest) {
  Invoker inv;
  // 3 << 20 is 3145728, the downloaded count expected in the final reply.
  const std::uint64_t size = 3 << 20;
  const auto whole = test::pattern_bytes(0, size, true);
  inv.fake.route("/o/r/resolve/main/m.gguf", Response{.body = Body::pattern(size, true), .stall_after = 1 << 20});
  json args = {{"modelsPath", (inv.dir / "ModelHub").string()},
               {"modelId", "o/r"},
               {"resourceId", "Q4"},
               {"url", inv.fake.url("/o/r/resolve/main/m.gguf")},
               {"filename", "m.gguf"},
               {"resourceType", "main"},
               {"expectedSizeBytes", size},
               {"expectedSha256", "sha256:" + sha256_of(whole)}};
  const auto partial = inv.dir / "ModelHub" / "o_r" / "Quantizations" / "m.gguf.part";

  auto child = platform::ChildProcess::spawn(inv.launch("download_model_resource", args));
  ASSERT_TRUE(child) << child.error();
  // Polling for the exact stall size is how the test knows the first megabyte is on disk. Killing
  // earlier would leave a shorter partial and change the Range checked later.
  ASSERT_TRUE(test::wait_until([&] {
    std::error_code ec;
    auto size = fs::file_size(partial, ec);
    return !ec && size == (1u << 20);
  })) << "the first megabyte never reached the partial file";
  // The whole process group is killed, and the expected SIGKILL status shows the child had no
  // chance to tidy up the partial file.
  ASSERT_TRUE(child->kill_group());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  // The route is replaced without stall_after, so the resumed request can run to the end.
  inv.fake.route("/o/r/resolve/main/m.gguf", Response{.body = Body::pattern(size, true)});
  auto r = inv.run("download_model_resource", args);
  EXPECT_EQ(r.status.code, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(inv.fake.requests_to("/o/r/resolve/main/m.gguf").back().header("Range"), "bytes=1048576-");
  // The output holds progress events followed by one final "ok" line. The first event already
  // reports 1048576 bytes, and the line before the last reports 100 percent.
  auto lines = lines_of(r.stdout_text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["event"], "model-download-progress");
  EXPECT_EQ(lines.front()["payload"]["downloaded"], 1 << 20);
  EXPECT_EQ(lines[lines.size() - 2]["payload"]["percent"], 100);
  auto final_path = inv.dir / "ModelHub" / "o_r" / "Quantizations" / "m.gguf";
  EXPECT_EQ(lines.back(), json::parse(R"({"ok":{"status":"completed","path":")" + final_path.string() +
                                      R"(","downloaded":3145728}})"));
  EXPECT_EQ(sha256_of(test::read_file(final_path)), sha256_of(whole));
}

// The info reply pins revision c0ffee, so the tree is fetched at that sha. The directory entry is
// dropped, leaving one file, whose URL is built on the fake origin with the pinned revision.
TEST(InvokeModels, RepositoryListingThroughTheEndpointsFile) {
  Invoker inv;
  inv.fake.route("/api/models/o/n", Response::json(R"({"sha":"c0ffee"})"));
  inv.fake.route("/api/models/o/n/tree/c0ffee",
                 Response::json(R"([{"type":"file","path":"config.json","size":2},{"type":"directory","path":"d"}])"));
  auto r = inv.run("get_transformers_repository_files", {{"platform", "huggingface"}, {"repository", "o/n"},
                                                         {"revision", ""}});
  ASSERT_EQ(r.status.code, 0) << r.stdout_text << r.stderr_text;
  auto reply = json::parse(r.stdout_text)["ok"];
  EXPECT_EQ(reply["revision"], "c0ffee");
  EXPECT_EQ(reply["file_count"], 1);
  EXPECT_EQ(reply["files"][0]["url"], inv.fake.url("/o/n/resolve/c0ffee/config.json?download=true"));
}

// The served document must be stored byte for byte as library.json. The meta records the
// configured library URL, and the request must carry the sync's User-Agent.
TEST(InvokeModels, LibrarySyncThroughTheEndpointsFile) {
  Invoker inv;
  const std::string doc = R"({"schema_version":1,"library_version":"2024.1","models":[{"id":"a","name":"A"}]})";
  inv.fake.route("/api/model-library.json", Response::json(doc));
  auto root = inv.dir / "ModelHub";
  auto r = inv.run("sync_model_library", {{"modelRoot", root.string()}});
  ASSERT_EQ(r.status.code, 0) << r.stdout_text << r.stderr_text;
  auto reply = json::parse(r.stdout_text)["ok"];
  EXPECT_EQ(reply["meta"]["model_count"], 1);
  EXPECT_EQ(reply["meta"]["source_url"], inv.fake.url("/api/model-library.json"));
  EXPECT_EQ(test::read_file(root / "library.json"), doc);
  EXPECT_EQ(inv.fake.requests_to("/api/model-library.json").at(0).header("User-Agent"),
            "Kembry/0.1 (official model library sync)");
}
