// Every client of an outside service against a server that never pauses and never finishes:
// each request ends within the bound its caller gives (counted from the start of the request,
// or of the body's read where the caller says so) with the caller's own text, however steadily
// the bytes come. The bounds are shortened here; a response that was let through would take
// minutes and then succeed.
#include <gtest/gtest.h>

#include <functional>

#include "engines/library_sync.hpp"
#include "engines/official_install.hpp"
#include "engines/special_install.hpp"
#include "engines/special_listing.hpp"
#include "models/model_library.hpp"
#include "models/repository_listing.hpp"
#include "tests/engines/fake_github.hpp"
#include "tests/engines/fakes.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Long enough for a TLS handshake and a head on a loaded machine, far shorter than any drip.
constexpr milliseconds kBound = 1500ms;
// Each case routes one endpoint of a FakeGitHub or FakeServer to a response that keeps sending,
// runs one client, and checks the start of its error text, or of a reply field where a slow
// request is meant to be absorbed. The fixture gives every client kBound: Services.http_timeout,
// listing_.request_timeout, and the explicit argument to sync_model_library. The cases share one
// fixture and run in order, so each route replaces any earlier one on the same path.
const std::string kRepo = "ggml-org/llama.cpp";

// A byte every 20 ms: never silent for long, and finished only after minutes.
test::Response dripping_body(std::string body) {
  // 5000 trailing spaces at one byte per 20 ms take about 100 s to arrive, far past kBound, while
  // no single gap exceeds 20 ms.
  auto r = test::Response::json(body + std::string(5000, ' '));
  r.drip = test::Drip{.gap = 20ms};
  return r;
}

// Short header lines, each one complete well inside the bound: only a bound on the whole head
// ends it.
test::Response dripping_head(std::string body) {
  auto r = test::Response::json(std::move(body));
  // 1500 header lines at 5 ms each take about 7.5 s, five times kBound.
  for (int i = 0; i < 1500; ++i) r.headers.emplace_back("X-P", "1");
  r.drip = test::Drip{.gap = 5ms, .head = true};
  return r;
}

// Prefixes the HTTP client puts before the cause; each case joins one to its caller's own prefix.
std::string body_error(const std::string& url) { return "error reading the response body from " + url + ": "; }
std::string head_error(const std::string& url) { return "error sending request to " + url + ": "; }

class RequestBounds : public ::testing::Test {
 protected:
  // The probes report no GPU so recommendation never touches real hardware; model sync gets the
  // fake model server's address and its CA file.
  RequestBounds() {
    services_.endpoints = github_.endpoints();
    services_.events = &events_;
    services_.pid = 55;
    services_.http_timeout = kBound;
    services_.nvidia_probe = [] { return NvidiaFacts{}; };
    services_.amd_probe = [] { return std::optional<std::string>(); };
    endpoints_.model_library_url = models_.url("/api/model-library.json");
    endpoints_.extra_ca_file = models_.ca_file().string();
    listing_.request_timeout = kBound;
  }

  std::string root() const { return root_.path().string(); }

  test::ScopedCleanEnvironment clean_env_;
  test::FakeGitHub github_;
  test::FakeServer models_;
  test::TempDir root_;
  test::RecordingEvents events_;
  Services services_;
  core::Endpoints endpoints_ = core::default_endpoints();
  // The listing uses the model server's origin for both services and the same CA file.
  models::ListingEnvironment listing_{{models_.origin(), models_.origin()}, models_.ca_file().string()};
};

}  // namespace

TEST_F(RequestBounds, EveryClientEndsWithinItsBoundWithItsOwnText) {
  const std::string official_asset = "llama-b1-bin-ubuntu-x64.tar.gz";
  json official = github_.publish(kRepo, "b1", {{official_asset, "x", nullptr}});
  json special = github_.publish("acme/fast", "v3", {{"fast-v3-bin-ubuntu-x64.tar.gz", "x", nullptr}});
  std::vector<SpecialInstallAsset> special_assets;
  // The dedicated install receives every published asset in the role base.
  for (const auto& a : special["assets"]) special_assets.push_back({a["name"], a["browser_download_url"], a["size"], "base"});
  const std::string library =
      json({{"environments", json::array({{{"release_url", github_.hub.url("/acme/fast/releases")},
                                          {"name", "Fast"},
                                          {"folder_name", "fast"}}})}})
          .dump();
  const std::string hub = github_.hub.origin();
  const std::string mlib = models_.url("/api/model-library.json");
  const std::string mlib_doc = R"({"schema_version":1,"library_version":"v","models":[]})";

  struct Case {
    std::string what;  // the client, its bound and where it comes from
    std::function<void()> serve;
    std::function<std::string()> run;  // the error text, or what the reply shows instead
    std::string expected_start;
  };
  std::vector<Case> cases = {
      {"official release list, 45 s, body from the start of its read",
       [&] {
         github_.hub.route("/repos/" + kRepo + "/releases?per_page=100&page=1",
                           dripping_body(json::array({official}).dump()));
       },
       [&] { return get_llama_cpp_release(services_).error(); },
       "解析 GitHub Release 列表失败：" + body_error(hub + "/repos/ggml-org/llama.cpp/releases")},
      {"official install's release check, 1800 s, body from the start of its read",
       [&] { github_.hub.route("/repos/ggml-org/llama.cpp/releases/tags/b1", dripping_body(official.dump())); },
       [&] {
         return install_llama_cpp(services_, {github_.download_url(kRepo, "b1", official_asset), official_asset, "b1",
                                              root()})
             .error();
       },
       "解析该版本附件列表失败：" + body_error(hub + "/repos/ggml-org/llama.cpp/releases/tags/b1")},
      {"environment library, 45 s, body from the start of its read",
       [&] { github_.hub.route("/api/environments-library.json", dripping_body(library)); },
       [&] { return sync_environment_library(services_, root()).error(); },
       "解析环境库失败：" + body_error(hub + "/api/environments-library.json")},
      {"environment library, 45 s, the head",
       [&] { github_.hub.route("/api/environments-library.json", dripping_head(library)); },
       [&] { return sync_environment_library(services_, root()).error(); },
       "同步环境库失败：" + head_error(hub + "/api/environments-library.json")},
      {"dedicated release list, 60 s, the body read whole: the entry's GitHub-unreachable item",
       [&] {
         // A sync without delay comes first, so the listing below has the fast entry to query;
         // only its release request then drips.
         github_.hub.route("/api/environments-library.json", test::Response::json(library));
         ASSERT_TRUE(sync_environment_library(services_, root()));
         github_.hub.route("/repos/acme/fast/releases?per_page=30&page=1",
                           dripping_body(json::array({special}).dump()));
       },
       [&] {
         // The listing does not fail: the slow release page turns into the entry's summary text,
         // which is what the case checks.
         auto items = get_special_llama_releases(services_, root());
         return items ? items->at(0).hardware_summary : items.error();
       },
       "GitHub 暂不可用，可通过网盘下载并导入环境包"},
      {"dedicated install's release check, 1800 s, body from the start of its read",
       [&] { github_.hub.route("/repos/acme/fast/releases/tags/v3", dripping_body(special.dump())); },
       [&] {
         return install_special_llama_cpp(services_, {"fast", "Fast", github_.hub.url("/acme/fast/releases/tag/v3"),
                                                      "CPU", "v3", special_assets, root()})
             .error();
       },
       "解析该版本附件列表失败：" + body_error(hub + "/repos/acme/fast/releases/tags/v3")},
      {"model library, 45 s for the whole request, the body",
       [&] { models_.route("/api/model-library.json", dripping_body(mlib_doc)); },
       [&] { return models::sync_model_library(root(), endpoints_, models::real_file_ops(), kBound).error(); },
       "读取模型库响应失败：" + body_error(mlib)},
      {"model library, 45 s for the whole request, the head",
       [&] { models_.route("/api/model-library.json", dripping_head(mlib_doc)); },
       [&] { return models::sync_model_library(root(), endpoints_, models::real_file_ops(), kBound).error(); },
       "下载模型库失败：" + head_error(mlib)},
      {"ModelScope listing, 90 s per request",
       [&] { models_.route("/api/v1/models/o/n/repo/files", dripping_body(R"({"Data":{"Files":[{"Path":"a"}]}})")); },
       [&] { return models::list_repository_files(listing_, "modelscope", "o/n", "").error(); },
       "解析 ModelScope 文件清单失败：" + body_error(models_.url("/api/v1/models/o/n/repo/files"))},
      {"Hugging Face tree page, 90 s per request",
       [&] {
         // A 404 for the model's info moves the listing on to the tree page, the request that
         // drips here.
         models_.route("/api/models/o/n", test::Response::with_status(404));
         models_.route("/api/models/o/n/tree/main", dripping_body(R"([{"path":"a"}])"));
       },
       [&] { return models::list_repository_files(listing_, "huggingface", "o/n", "").error(); },
       "解析 Hugging Face 文件清单失败：" + body_error(models_.url("/api/models/o/n/tree/main"))},
      {"Hugging Face revision pin, 90 s of its own: skipped, the listing goes on",
       [&] {
         // Here the info request drips while the tree answers at once; the listing still succeeds
         // and reports the revision main.
         models_.route("/api/models/o/n", dripping_body(R"({"sha":"abc"})"));
         models_.route("/api/models/o/n/tree/main", test::Response::json(R"([{"path":"a"}])"));
       },
       [&] {
         auto reply = models::list_repository_files(listing_, "huggingface", "o/n", "");
         return reply ? "listed at " + (*reply)["revision"].get<std::string>() : reply.error();
       },
       "listed at main"},
  };
  // SCOPED_TRACE tags any failure with the case's description; serve runs before run because it
  // installs the route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    std::string outcome = c.run();
    EXPECT_TRUE(outcome.starts_with(c.expected_start)) << outcome;
  }
}
