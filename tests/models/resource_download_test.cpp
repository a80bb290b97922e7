// The download against the loopback HTTPS fake: resume, restart, pause, cancel, verification.
#include "models/resource_download.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/endpoints.hpp"
#include "models/commands.hpp"
#include "models/gguf_import.hpp"
#include "models/model_lock.hpp"
#include "models/resource_layout.hpp"
#include "models/resource_status.hpp"
#include "models/transformers_folder.hpp"
#include "models/sha256.hpp"
#include "platform/file_lock.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Body;
using test::Response;

namespace {

// Hashes the whole string in one update and returns the hex digest. Tests put it into
// expected_sha256, so a success also proves the file on disk holds exactly these bytes.
std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// Waits for a condition a running download makes true; never a guessed sleep.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  // The deadline is checked only after the condition has failed, so a condition already true
  // returns true even with a zero limit. A timeout returns false, so the calling ASSERT fails
  // instead of the test hanging; the 2 ms step keeps the polling cheap.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives each test its own clean environment, temporary folder, loopback HTTPS server, control map
// and event recorder, and wires them into one DownloadEnvironment. Members are built in
// declaration order, so dir exists before root is derived from it, and controls and events exist
// before the constructor copies them into env.
struct Harness {
  test::ScopedCleanEnvironment clean_env;
  test::TempDir dir;
  test::FakeServer fake;
  // Shared with env so the test can pause, cancel or read the state of a download that env is
  // running, including one on another thread.
  std::shared_ptr<DownloadControlState> controls = std::make_shared<DownloadControlState>();
  test::RecordingEvents events;
  DownloadEnvironment env;
  fs::path root = dir / "ModelHub";

  // The Hugging Face origin points at the fake's port, so origin-specific address rules apply to
  // the loopback server. The extra CA file lets TLS verify the fake's certificate. The 10 ms polls
  // keep tests that hold a response head or a body quick to notice a pause or cancel.
  Harness() {
    env.controls = controls;
    env.events = &events;
    env.huggingface_origin = "https://localhost:" + std::to_string(fake.port());
    env.extra_ca_file = fake.ca_file().string();
    env.timing.head_poll = 10ms;
    env.timing.chunk_poll = 10ms;
  }

  // Every request is for model "org/m", resource "Q4", with the two trailing optionals empty, so
  // state() and the cancel ids below all address the key "org/m:main:Q4". Tests fill in the
  // expected size or digest afterwards where they need one.
  DownloadRequest request(std::string path, std::string type = "main", std::string filename = "model.gguf") {
    return {root.string(), "org/m", "Q4", fake.url(path), std::move(filename), std::move(type), std::nullopt,
            std::nullopt};
  }
  // Runs the download on the calling thread and returns when it has ended.
  std::expected<DownloadResult, std::string> run(const DownloadRequest& r) { return download_model_resource(env, r); }
  // The request is copied into the lambda, so the caller's value may go out of scope. A future
  // from std::async blocks in its destructor until the task ends. Each test declares it after its
  // Harness, so the task finishes before the members it uses are destroyed.
  std::future<std::expected<DownloadResult, std::string>> start(DownloadRequest r) {
    return std::async(std::launch::async, [this, r] { return download_model_resource(env, r); });
  }
  // The model id's slash becomes an underscore in the folder name, and main-type files go under
  // Quantizations. For example, "org/m" and "model.gguf" give root/org_m/Quantizations/model.gguf.
  fs::path final_path(std::string name = "model.gguf") { return root / "org_m" / "Quantizations" / name; }
  // The partial file sits beside the final one with ".part" appended to the whole name.
  fs::path partial(std::string name = "model.gguf") { return final_path(name) += ".part"; }
  // value() is taken without a check, so a key with no state fails the test by throwing instead of
  // comparing.
  std::string state() { return download_state_text(*controls, "org/m:main:Q4").value(); }
  // Each recorded event must be a progress event. EXPECT rather than ASSERT reports a stray name
  // but still collects every payload in arrival order.
  std::vector<ordered_json> progress() {
    std::vector<ordered_json> out;
    for (auto& [name, payload] : events.snapshot()) {
      EXPECT_EQ(name, "model-download-progress");
      out.push_back(payload);
    }
    return out;
  }
};

// Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and its
// exact message together.
std::string json_of(const std::expected<DownloadResult, std::string>& r) {
  return r ? to_compact_json(r->to_json()) : "error: " + r.error();
}

}  // namespace

// With no partial file the request carries no Range. The first event reports 0 of 5000, the last
// reports 100 percent. The partial file and the resume record are both gone after the rename to
// the final name.
TEST(ResourceDownload, FreshDownloadCompletesWithEventsAndIdentityEncoding) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
  auto r = h.run(h.request("/m.gguf"));
  EXPECT_EQ(json_of(r), R"({"status":"completed","path":")" + h.final_path().string() + R"(","downloaded":5000})");
  EXPECT_EQ(test::read_file(h.final_path()), test::pattern_bytes(0, 5000, true));
  EXPECT_FALSE(fs::exists(h.partial()));
  EXPECT_FALSE(fs::exists(resume_record_path(h.partial())));
  // at(0) throws if the fake recorded no request for the path, so a download that never reached
  // the server fails here.
  auto req = h.fake.requests_to("/m.gguf").at(0);
  EXPECT_EQ(req.header("Accept"), "application/octet-stream");
  EXPECT_EQ(req.header("Accept-Encoding"), "identity");
  EXPECT_EQ(req.header("User-Agent"), "Kembry/0.1 (model resource download)");
  EXPECT_EQ(req.header("Range"), std::nullopt);
  auto events = h.progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(to_compact_json(events.front()),
            R"({"key":"org/m:main:Q4","model_id":"org/m","resource_id":"Q4","resource_type":"main","downloaded":0,)"
            R"("total":5000,"percent":0,"bytes_per_second":0,"path":")" +
                h.final_path().string() + R"("})");
  EXPECT_EQ(events.back()["percent"], 100);
  EXPECT_EQ(events.back()["downloaded"], 5000);
  EXPECT_EQ(h.state(), "idle");
}

// "GGUF-already" is 12 bytes, so downloaded is the existing file's size. An existing final file
// ends the call before any request or event, and the state is back to idle.
TEST(ResourceDownload, AnExistingFileCompletesWithoutARequest) {
  Harness h;
  test::write_file(h.final_path(), "GGUF-already");
  auto r = h.run(h.request("/m.gguf"));
  EXPECT_EQ(json_of(r), R"({"status":"completed","path":")" + h.final_path().string() + R"(","downloaded":12})");
  EXPECT_EQ(h.fake.total_requests(), 0u);
  EXPECT_TRUE(h.events.snapshot().empty());
  EXPECT_EQ(h.state(), "idle");
}

// The 1000 kept bytes are the pattern's own prefix, so splicing the remaining 4000 yields the
// exact file. The first event starts from the kept size: 1000 of 5000 is 20 percent.
TEST(ResourceDownload, ResumesAtThePartialSize) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
  test::write_file(h.partial(), test::pattern_bytes(0, 1000, true));
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.fake.requests_to("/m.gguf").at(0).header("Range"), "bytes=1000-");
  EXPECT_EQ(test::read_file(h.final_path()), test::pattern_bytes(0, 5000, true));
  auto first = h.progress().front();
  EXPECT_EQ(first["downloaded"], 1000);
  EXPECT_EQ(first["total"], 5000);
  EXPECT_EQ(first["percent"], 20);
}

// RangeMode::ignore answers the Range with the whole body. The 3000 'x' bytes must be dropped
// rather than prepended, so the final file is exactly the 5000 pattern bytes.
TEST(ResourceDownload, AServerThatIgnoresTheRangeRestartsFromZero) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .range = test::RangeMode::ignore});
  test::write_file(h.partial(), std::string(3000, 'x'));
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->downloaded, 5000u);
  EXPECT_EQ(test::read_file(h.final_path()), test::pattern_bytes(0, 5000, true));
}

// wrong_start answers from byte 0 although 1000 bytes are kept locally. The download stops instead
// of appending at the wrong offset, and it leaves the partial file byte for byte as it was.
TEST(ResourceDownload, AWrongResumeStartStopsAndKeepsThePartial) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .range = test::RangeMode::wrong_start});
  const auto kept = test::pattern_bytes(0, 1000, true);
  test::write_file(h.partial(), kept);
  auto r = h.run(h.request("/m.gguf"));
  EXPECT_EQ(json_of(r),
            "error: 服务器返回的续传起始位置不匹配（本地 1000 字节，服务器响应 bytes 0-4999/5000），为避免文件损坏已停止下载。");
  EXPECT_EQ(test::read_file(h.partial()), kept);
  EXPECT_EQ(h.state(), "idle");
}

// The 6000-byte partial is larger than the 5000-byte file. The 416 makes the download delete it
// and send exactly one more request, this time without Range.
TEST(ResourceDownload, A416DeletesThePartialAndRetriesOnceWithoutRange) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .range = test::RangeMode::always_416});
  test::write_file(h.partial(), std::string(6000, 'x'));
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  auto requests = h.fake.requests_to("/m.gguf");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=6000-");
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
  EXPECT_EQ(test::read_file(h.final_path()), test::pattern_bytes(0, 5000, true));

  // A pause while the retry waits for its head keeps nothing.
  Harness p;
  // The route serves its responses in order: a 416 first, then a body whose head is held until the
  // gate opens. Waiting for the second request places the pause inside the retry. The 416 already
  // removed the partial, so the result reports 0 bytes and no file stays.
  auto gate = test::make_gate();
  p.fake.route("/m.gguf", std::vector<Response>{Response::with_status(416),
                                                Response{.body = Body::pattern(5000, true), .hold_head = gate}});
  test::write_file(p.partial(), std::string(10, 'x'));
  auto running = p.start(p.request("/m.gguf"));
  ASSERT_TRUE(p.fake.wait_for_requests("/m.gguf", 2));
  ASSERT_TRUE(pause_download(*p.controls, "org/m:main:Q4"));
  EXPECT_EQ(json_of(running.get()), R"({"status":"paused","path":null,"downloaded":0})");
  EXPECT_FALSE(fs::exists(p.partial()));
  // Opens the gate so the fake's held connection can finish after the download has given up on it.
  gate->release();
}

// While the head is held, the state already reads "downloading". A pause then ends the call with
// the kept size, 1234 bytes, and leaves the partial file untouched. No progress event was sent,
// because none are sent before a response head arrives.
TEST(ResourceDownload, PauseWhileTheHeadIsHeldKeepsThePartial) {
  Harness h;
  auto gate = test::make_gate();
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .hold_head = gate});
  test::write_file(h.partial(), test::pattern_bytes(0, 1234, true));
  auto running = h.start(h.request("/m.gguf"));
  ASSERT_TRUE(h.fake.wait_for_requests("/m.gguf", 1));
  EXPECT_EQ(h.state(), "downloading");
  ASSERT_TRUE(pause_download(*h.controls, "org/m:main:Q4"));
  EXPECT_EQ(json_of(running.get()), R"({"status":"paused","path":null,"downloaded":1234})");
  EXPECT_EQ(h.state(), "idle");
  EXPECT_EQ(fs::file_size(h.partial()), 1234u);
  EXPECT_TRUE(h.events.snapshot().empty());
  gate->release();
}

// cut_after drops the connection after 70,000 of 200,000 bytes. rfind(prefix, 0) == 0 is a
// starts-with check on the message, which ends with a variable reason.
TEST(ResourceDownload, ADroppedConnectionKeepsTheBytesAndTheNextCallResumes) {
  Harness h;
  const auto whole = test::pattern_bytes(0, 200'000, true);
  h.fake.route("/m.gguf", Response{.body = Body::pattern(200'000, true), .cut_after = 70'000});
  auto first = h.run(h.request("/m.gguf"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("下载连接中断，已保留已下载数据，可重试续传：", 0), 0u) << first.error();
  EXPECT_EQ(fs::file_size(h.partial()), 70'000u);
  EXPECT_EQ(h.state(), "idle");

  // The second call gets the whole-file digest, so its success proves that 70,000 kept bytes plus
  // 130,000 fetched from "bytes=70000-" join into the right file.
  h.fake.route("/m.gguf", Response{.body = Body::pattern(200'000, true)});
  auto request = h.request("/m.gguf");
  request.expected_sha256 = sha256_of(whole);
  auto second = h.run(request);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(h.fake.requests_to("/m.gguf").back().header("Range"), "bytes=70000-");
  EXPECT_EQ(test::read_file(h.final_path()), whole);
}

// stall_after stops sending after 20,000 bytes and keeps the connection open. Once no byte arrives
// within idle_timeout, the download ends as a broken connection and keeps what it has.
TEST(ResourceDownload, ASilentConnectionEndsAsABrokenOne) {
  Harness h;
  h.env.timing.idle_timeout = 1500ms;  // the first 20 000 bytes come well inside it on a busy machine
  h.fake.route("/m.gguf", Response{.body = Body::pattern(50'000, true), .stall_after = 20'000});
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("下载连接中断，已保留已下载数据，可重试续传：", 0), 0u) << r.error();
  EXPECT_EQ(fs::file_size(h.partial()), 20'000u);
}

// The idle bound applies to each gap between bytes, not to the total time without data.
TEST(ResourceDownload, ADripIsNotSilence) {
  // Thirty pauses of 100 ms between the pieces: three seconds without data in all, and each
  // pause far inside the bound.
  Harness h;
  h.env.timing.idle_timeout = 1500ms;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(30'000, true), .drip = test::Drip{.step = 1000, .gap = 100ms}});
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(h.final_path()), test::pattern_bytes(0, 30'000, true));
}

// stall_after holds the download at 10,000 bytes, so the cancel arrives mid-body. ResourceId lists
// filename before type, unlike DownloadRequest. A cancel deletes the partial file and reports 0
// bytes downloaded.
TEST(ResourceDownload, CancelWhileStreamingDeletesThePartial) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(50'000, true), .stall_after = 10'000});
  auto running = h.start(h.request("/m.gguf"));
  ASSERT_TRUE(eventually([&] { return fs::exists(h.partial()) && fs::file_size(h.partial()) == 10'000; }));
  ResourceId id{h.root.string(), "org/m", "Q4", "model.gguf", "main"};
  ASSERT_TRUE(cancel_model_download(*h.controls, id));
  EXPECT_EQ(json_of(running.get()), R"({"status":"cancelled","path":null,"downloaded":0})");
  EXPECT_FALSE(fs::exists(h.partial()));
  EXPECT_EQ(h.state(), "idle");
}

// The route lambda captures etag by reference, so each request sees the value current at that
// moment. A request whose If-Range differs from it gets a 200 with the whole body instead of a
// range.
TEST(ResourceDownload, AChangedFileStartsOverInsteadOfBeingSpliced) {
  Harness h;
  // The server honours If-Range: a stale validator gets the whole new file with 200.
  std::string etag = "\"v1\"";
  auto serve = [&](std::uint64_t size, std::optional<std::uint64_t> cut) {
    h.fake.route("/m.gguf", [&, size, cut](const test::RecordedRequest& req) {
      Response r{.headers = {{"ETag", etag}}, .body = Body::pattern(size, true), .cut_after = cut};
      if (auto if_range = req.header("If-Range"); if_range && *if_range != etag) r.range = test::RangeMode::ignore;
      return r;
    });
  };
  // The first run breaks off at 40,000 bytes while the ETag is "v1"; the resume record keeps that
  // validator for the next attempt.
  serve(100'000, 40'000);
  ASSERT_FALSE(h.run(h.request("/m.gguf")));
  ASSERT_EQ(fs::file_size(h.partial()), 40'000u);

  etag = "\"v2\"";
  // "GGUF" plus 99,996 bytes makes the new file 100,000 bytes, the same size as the old one. Only
  // the validator can show that the file changed.
  test::write_file(h.dir / "v2.bin", "GGUF" + std::string(99'996, 'n'));
  h.fake.route("/m.gguf", [&](const test::RecordedRequest& req) {
    Response r{.headers = {{"ETag", etag}}, .body = Body::file(h.dir / "v2.bin")};
    if (auto if_range = req.header("If-Range"); if_range && *if_range != etag) r.range = test::RangeMode::ignore;
    return r;
  });
  // The retry sends If-Range "v1", gets a 200 with the whole v2 file, and starts over from zero.
  // The final file is v2 alone, with none of the 40,000 old bytes spliced in.
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.fake.requests_to("/m.gguf").back().header("If-Range"), "\"v1\"");
  EXPECT_EQ(test::read_file(h.final_path()), test::read_file(h.dir / "v2.bin"));
}

TEST(ResourceDownload, VerificationFailures) {
  {
    Harness h;  // not GGUF: the partial goes
    // The body is labelled octet-stream but lacks the GGUF magic, so it fails after the download
    // and the partial file is deleted.
    h.fake.route("/m.gguf", Response::text(200, "<p>hello</p>", "application/octet-stream"));
    EXPECT_EQ(json_of(h.run(h.request("/m.gguf"))),
              "error: 下载地址返回的内容不是有效的 GGUF 文件。请检查链接是否指向实际文件，而不是模型介绍页或预览页。");
    EXPECT_FALSE(fs::exists(h.partial()));
  }
  {
    Harness h;  // an empty body fails the magic check too
    h.fake.route("/m.gguf", Response::with_status(200));
    EXPECT_FALSE(h.run(h.request("/m.gguf")));
    EXPECT_FALSE(fs::exists(h.partial()));
  }
  {
    // Chunked framing sends no length, so the caller's 6000 is the only expectation. A short file
    // keeps its partial for a resume. The digest of all zeros would also fail, so the size message
    // shows that size is checked first.
    Harness h;  // no server size, a larger expected size: the partial stays for a resume
    h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .framing = test::Framing::chunked});
    auto request = h.request("/m.gguf");
    request.expected_size = 6000;
    request.expected_sha256 = std::string(64, '0');  // the size is checked before the digest
    EXPECT_EQ(json_of(h.run(request)),
              "error: 下载文件大小与文件清单不一致：实际 5000 字节，预期 6000 字节。已保留临时文件，可继续重试。");
    EXPECT_EQ(fs::file_size(h.partial()), 5000u);
    EXPECT_EQ(h.state(), "idle");
  }
  {
    // Content-Length 5000 takes precedence over the expected 6000, so the same body now completes.
    Harness h;  // the server's size wins over the expected one
    h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
    auto request = h.request("/m.gguf");
    request.expected_size = 6000;
    EXPECT_TRUE(h.run(request));
  }
  {
    // For a main-type resource only the final name is stored, so the partial checked is
    // model.gguf. The message still names "sub/model.gguf" as the request gave it.
    Harness h;  // wrong digest: the partial goes, the message names the file as received
    h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
    auto request = h.request("/m.gguf", "main", "sub/model.gguf");
    request.expected_sha256 = std::string(64, 'a');
    EXPECT_EQ(json_of(h.run(request)), "error: 文件 SHA-256 校验失败：sub/model.gguf。已删除不完整文件，请重新下载。");
    EXPECT_FALSE(fs::exists(h.partial()));
  }
  {
    Harness h;  // a digest in capitals with its prefix and spaces is compared in lower case
    h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
    auto request = h.request("/m.gguf");
    std::string upper = sha256_of(test::pattern_bytes(0, 5000, true));
    // Upper-cases the hex digest. Together with the "sha256:" prefix and the surrounding spaces,
    // this checks that the digest is normalised before it is compared.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request.expected_sha256 = "  sha256:" + upper + " ";
    EXPECT_TRUE(h.run(request));
  }
  {
    // A 63-character digest is refused during validation, and the fake counts zero requests.
    Harness h;  // a malformed digest is refused before anything is sent
    auto request = h.request("/m.gguf");
    request.expected_sha256 = std::string(63, 'a');
    EXPECT_EQ(json_of(h.run(request)), "error: SHA-256 校验值格式无效：" + std::string(63, 'a'));
    EXPECT_EQ(h.fake.total_requests(), 0u);
  }
}

// Transformers files skip the GGUF magic check, so plain JSON is accepted. Their filename keeps
// its subfolders, and the file lands under root/Transformers/org_m/tree.
TEST(ResourceDownload, TransformersFilesNeedNoMagic) {
  Harness h;
  h.fake.route("/o/r/resolve/main/tree/config.json", Response::json(R"({"a":1})"));
  auto request = h.request("/o/r/resolve/main/tree/config.json", "transformers", "tree/config.json");
  // Replaces the URL with the fake's localhost_url form of the same path.
  request.url = h.fake.localhost_url("/o/r/resolve/main/tree/config.json");
  auto r = h.run(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(h.root / "Transformers" / "org_m" / "tree" / "config.json"), R"({"a":1})");
}

TEST(ResourceDownload, AddressAndPageRules) {
  Harness h;
  // The content type arrives in mixed case, and the message quotes it in lower case.
  h.fake.route("/page", Response::text(200, "<html>", "Text/HTML; Charset=UTF-8"));
  // The redirect target is a /tree/ page. It is refused as a web page even though the body itself
  // is plain bytes, so the decision follows the final address.
  h.fake.route("/to-tree", Response::redirect(h.fake.localhost_url("/o/r/tree/main")));
  h.fake.route("/o/r/tree/main", Response{.body = Body::pattern(10, true)});
  // A redirect from HTTPS to plain HTTP makes the request fail, and /m.gguf is never fetched over
  // HTTP.
  h.fake.route("/to-http", Response::redirect(h.fake.http_url("/m.gguf")));
  h.fake.route("/o/r/resolve/main/m.gguf", Response{.body = Body::pattern(10, true)});
  const std::string tail = "）。请使用 Hugging Face 文件下载地址，或直接粘贴文件的 resolve 链接。";
  EXPECT_EQ(json_of(h.run(h.request("/page"))),
            "error: 下载地址返回的是网页而不是 GGUF 文件（text/html; charset=utf-8" + tail);
  EXPECT_EQ(json_of(h.run(h.request("/to-tree"))), "error: 下载地址返回的是网页而不是 GGUF 文件（网页响应" + tail);
  EXPECT_EQ(json_of(h.run(h.request("/to-http"))).rfind("error: 请求模型资源失败：", 0), 0u);
  EXPECT_EQ(h.fake.requests_to("/m.gguf").size(), 0u);
  auto http = h.request("/m.gguf");
  http.url = h.fake.http_url("/m.gguf");
  EXPECT_EQ(json_of(h.run(http)), "error: 模型资源只允许使用 HTTPS 下载地址");
  auto bad = h.request("/m.gguf");
  bad.url = "not a url";
  EXPECT_EQ(json_of(h.run(bad)).rfind("error: 下载地址无效：", 0), 0u);
  EXPECT_FALSE(fs::exists(h.partial()));
  // A Hugging Face file page is fetched through its download address.
  auto blob = h.request("/m.gguf");
  blob.url = h.fake.localhost_url("/o/r/blob/main/m.gguf");
  ASSERT_TRUE(h.run(blob));
  EXPECT_EQ(h.fake.requests_to("/o/r/resolve/main/m.gguf").at(0).target, "/o/r/resolve/main/m.gguf?download=true");
  // Nothing reached the disk for a refused path.
  for (const char* path : {"../../etc/x", "/etc/x", "a/../../x", "C:x"}) {
    auto traversal = h.request("/m.gguf", "transformers", path);
    EXPECT_EQ(json_of(h.run(traversal)), "error: Transformers 仓库文件路径无效") << path;
  }
  EXPECT_FALSE(fs::exists(h.root / "Transformers"));
  // Other types keep only the final name: "../../x.gguf" lands in the model's own folder.
  h.fake.route("/x.gguf", Response{.body = Body::pattern(10, true)});
  // Main-type names are cut to their final component, so "../../x.gguf" lands beside model.gguf.
  auto outside = h.request("/x.gguf", "main", "../../x.gguf");
  ASSERT_TRUE(h.run(outside));
  EXPECT_TRUE(fs::exists(h.final_path("x.gguf")));
}

// The second call has another key but the same partial file. It is refused while the first holds
// its head, and the server sees exactly one request.
TEST(ResourceDownload, OneDownloadPerPartialFile) {
  Harness h;
  auto gate = test::make_gate();
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .hold_head = gate});
  auto first = h.start(h.request("/m.gguf"));
  ASSERT_TRUE(h.fake.wait_for_requests("/m.gguf", 1));
  auto second = h.request("/m.gguf");
  second.resource_id = "other-id";  // another key, the same file
  EXPECT_EQ(json_of(h.run(second)), "error: " + std::string(kDuplicateDownload));
  gate->release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(h.fake.count("/m.gguf"), 1u);
}

TEST(ResourceDownload, WithoutAnyLengthTotalsStayNullUntilTheEnd) {
  Harness h;
  // A zero interval lets every received chunk raise an event.
  h.env.timing.event_interval = 0ms;
  // Framing::close sends no length and ends the body by closing the connection, so the total stays
  // null. Percent is also null until the body ends; the completion event then reports 100 with the
  // total still null.
  h.fake.route("/m.gguf", Response{.body = Body::pattern(300'000, true), .framing = test::Framing::close});
  auto r = h.run(h.request("/m.gguf"));
  ASSERT_TRUE(r) << r.error();
  auto events = h.progress();
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i]["total"].is_null());
    EXPECT_TRUE(events[i]["percent"].is_null());
  }
  EXPECT_EQ(events.back()["percent"], 100);
  EXPECT_TRUE(events.back()["total"].is_null());
}

TEST(ResourceDownload, ProgressEventsAreThrottled) {
  Harness h;
  // 4 << 20 is 4 MiB, which is many chunks. The hour-long interval shows the throttle still lets
  // the first and the completion event through.
  h.env.timing.event_interval = 1h;  // only the first and the completion event get through
  h.fake.route("/m.gguf", Response{.body = Body::pattern(4 << 20, true)});
  ASSERT_TRUE(h.run(h.request("/m.gguf")));
  auto events = h.progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["downloaded"], 0);
  EXPECT_EQ(events[1]["downloaded"], 4 << 20);
}

TEST(ResourceDownload, AnotherProcessNeverWritesOrDeletesTheSamePartialFile) {
  Harness h;
  const auto whole = test::pattern_bytes(0, 5000, true);
  auto gate = test::make_gate();
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .hold_head = gate});
  test::write_file(h.partial(), whole.substr(0, 1234));
  auto request = h.request("/m.gguf");
  request.expected_sha256 = sha256_of(whole);
  auto running = h.start(request);
  ASSERT_TRUE(h.fake.wait_for_requests("/m.gguf", 1));

  // Another process has a control map of its own: only the OS lock tells it about the writer.
  DownloadEnvironment other = h.env;
  other.controls = std::make_shared<DownloadControlState>();
  auto second = download_model_resource(other, request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kDuplicateDownload);
  ResourceId id{h.root.string(), "org/m", "Q4", "model.gguf", "main"};
  // A cancel through a map that has no entry for the download still returns success, and it leaves
  // the live writer's 1234 bytes alone.
  ASSERT_TRUE(cancel_model_download(*other.controls, id));
  EXPECT_EQ(fs::file_size(h.partial()), 1234u) << "a cancel elsewhere leaves a live writer's partial file";
  EXPECT_EQ(delete_custom_model_directory(other.controls, h.root.string(), "org/m", {3, 10ms}).error(),
            "模型下载任务尚未停止，请稍后再试；模型文件夹尚未删除");

  gate->release();
  auto done = running.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->to_json()["status"], "completed");
  EXPECT_EQ(test::read_file(h.final_path()), whole) << "one writer: the file verifies";
  EXPECT_EQ(h.fake.requests_to("/m.gguf").size(), 1u);
  // After a completed download the partial file's lock file is removed too.
  EXPECT_FALSE(fs::exists(partial_lock_path(h.partial())));
}

// The final file appears while the head is held. The rename must not replace it. The full 5000
// bytes stay in the partial file, and the error names the blocked path.
TEST(ResourceDownload, TheFinalRenameNeverReplacesAFileItDidNotWrite) {
  Harness h;
  auto gate = test::make_gate();
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true), .hold_head = gate});
  auto running = h.start(h.request("/m.gguf"));
  ASSERT_TRUE(h.fake.wait_for_requests("/m.gguf", 1));
  // Placed meanwhile by something else (another process, a user's copy).
  test::write_file(h.final_path(), "GGUF the user's own");
  gate->release();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目标位置已有同名文件，下载没有覆盖它，已保留临时文件：" + h.final_path().string());
  EXPECT_EQ(test::read_file(h.final_path()), "GGUF the user's own");
  EXPECT_EQ(test::read_file(h.partial()), test::pattern_bytes(0, 5000, true));
}

TEST(ResourceDownload, ABodyPastItsExpectedSizeStopsThereAndKeepsNothing) {
  constexpr std::uint64_t kExpected = 1 << 20;
  // 256 MiB is far past every limit. Less than half being sent shows that the download stops at
  // the limit rather than reading the body to its end.
  constexpr std::uint64_t kSent = 256ull << 20;  // never sent whole: the download stops first
  struct Case {
    const char* name;
    test::Framing framing;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> expected_size;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"no length, no end", test::Framing::close, {}, kExpected, kExpected},
      {"chunked without end", test::Framing::chunked, {}, kExpected, kExpected},
      // The server's own total is the expected size, whatever the caller expected.
      {"chunked past the announced total", test::Framing::chunked, {{"Content-Range", "bytes 0-4999/5000"}},
       std::nullopt, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.route("/m.gguf", Response{.headers = c.headers, .body = Body::pattern(kSent, true), .framing = c.framing});
    auto request = h.request("/m.gguf");
    request.expected_size = c.expected_size;
    EXPECT_EQ(json_of(h.run(request)),
              fmt::format("error: 下载内容超过预期大小（{} 字节），已停止下载并删除临时文件。请检查下载地址是否正确。",
                          c.limit));
    EXPECT_FALSE(fs::exists(h.partial()));
    EXPECT_FALSE(fs::exists(h.final_path()));
    EXPECT_EQ(h.state(), "idle");
    // Waits for the fake to finish with the connection, so body_bytes_sent is final before it is
    // compared.
    ASSERT_TRUE(h.fake.wait_until_idle());
    EXPECT_LT(h.fake.requests_to("/m.gguf").at(0).body_bytes_sent, kSent / 2);
  }
  {
    // A body of exactly the expected size with no length completes, so only bytes past the limit
    // trigger the error.
    Harness h;  // exactly the expected size without any length: complete
    h.fake.route("/m.gguf", Response{.body = Body::pattern(kExpected, true), .framing = test::Framing::close});
    auto request = h.request("/m.gguf");
    request.expected_size = kExpected;
    auto r = h.run(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::file_size(h.final_path()), kExpected);
  }
}

namespace {

// A Transformers file of model org/m as process A downloads it; B is another process on the
// same store (a control map of its own, so only the OS locks connect them).
struct TwoProcesses {
  Harness h;
  // Copied after h is built, so b has h's server settings; the constructor then gives b its own
  // control map.
  DownloadEnvironment b = h.env;
  // pattern_bytes with the default form matches Body::pattern(50'000) without the flag, so the
  // digest fits the served body.
  const std::string whole = test::pattern_bytes(0, 50'000);
  test::GatePtr held_body = test::make_gate();

  TwoProcesses() {
    b.controls = std::make_shared<DownloadControlState>();
    // Sends 10,000 bytes and then stalls until held_body opens, which keeps A mid-download for as
    // long as a test needs.
    h.fake.route("/o/r/resolve/main/w.bin",
                 Response{.body = Body::pattern(50'000), .stall_after = 10'000, .stall_release = held_body});
  }
  DownloadRequest request() {
    auto r = h.request("/o/r/resolve/main/w.bin", "transformers", "w.bin");
    r.expected_sha256 = sha256_of(whole);
    return r;
  }
  fs::path final_path() { return h.root / "Transformers" / "org_m" / "w.bin"; }
  // Transformers files take their partial path from partial_file_path.
  fs::path partial() { return partial_file_path(final_path()); }
  // A has written the first 10 000 bytes and waits for the rest.
  bool a_is_mid_body() {
    return eventually([&] { return fs::exists(partial()) && fs::file_size(partial()) == 10'000; });
  }
};

}  // namespace

TEST(ResourceDownload, ADeletionInAnotherProcessWaitsForTheDownloadWhereverItsFileLives) {
  TwoProcesses p;
  auto a = p.h.start(p.request());
  ASSERT_TRUE(p.a_is_mid_body());

  // B's deletion gives up after its {3, 10ms} argument while A is still writing. It deletes
  // nothing, and A's 10,000 bytes stay.
  EXPECT_EQ(delete_custom_model_directory(p.b.controls, p.h.root.string(), "org/m", {3, 10ms}).error(),
            "模型下载任务尚未停止，请稍后再试；模型文件夹尚未删除");
  EXPECT_EQ(fs::file_size(p.partial()), 10'000u) << "the folder stays under the running download";
  // B cannot start the same download either, because A holds the partial file's OS lock.
  auto again = download_model_resource(p.b, p.request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kDuplicateDownload);

  p.held_body->release();
  auto done = a.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->to_json()["status"], "completed");
  EXPECT_EQ(test::read_file(p.final_path()), p.whole);

  // Once it has ended, B deletes; nothing of the model stays, its lock file included.
  ASSERT_TRUE(delete_custom_model_directory(p.b.controls, p.h.root.string(), "org/m", {3, 10ms}));
  EXPECT_FALSE(fs::exists(p.h.root / "Transformers" / "org_m"));
  EXPECT_FALSE(fs::exists(model_lock_path(p.h.root, "org_m")));
}

TEST(ResourceDownload, NoDownloadStartsWhileAnotherProcessDeletesTheModel) {
  TwoProcesses p;
  fs::create_directories(p.h.root);
  // What B's deletion holds while it removes the folders.
  auto mark = platform::FileLock::acquire(model_deletion_mark_path(p.h.root, "org_m"), platform::LockWait::try_once);
  auto deleting = platform::FileLock::acquire(model_lock_path(p.h.root, "org_m"), platform::LockWait::try_once);
  ASSERT_TRUE(mark && deleting);
  ASSERT_EQ(deleting->first, platform::FileLock::Outcome::acquired);
  // The download checks these locks before sending anything or creating any folder.
  auto refused = p.h.run(p.request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kModelBeingDeleted);
  EXPECT_EQ(p.h.fake.total_requests(), 0u);
  EXPECT_FALSE(fs::exists(p.h.root / "Transformers")) << "a refused download creates nothing";
  deleting->second.unlock();
  mark->second.unlock();
  // The body gate opens before the synchronous run, otherwise that run would stall at 10,000
  // bytes.
  p.held_body->release();
  EXPECT_TRUE(p.h.run(p.request()));
}

TEST(ResourceDownload, AFileSwappedInUnderTheDownloadNeverTakesTheFinalName) {
  TwoProcesses p;
  auto a = p.h.start(p.request());
  ASSERT_TRUE(p.a_is_mid_body());
  // Whatever put it there (a process without the locks, a user), it is not the file A wrote.
  const std::string foreign = "not what A streamed";
  test::write_file(p.h.dir / "foreign", foreign);
  // The rename swaps another file in under the partial name while A is stalled mid-body.
  fs::rename(p.h.dir / "foreign", p.partial());
  p.held_body->release();
  auto done = a.get();
  // A notices that the partial file is not the one it wrote. It refuses to save, leaves the other
  // file in place and returns its key to idle.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "下载的临时文件已被其他操作删除或替换，没有保存这次下载，请重新下载：" +
                              p.final_path().string());
  EXPECT_FALSE(fs::exists(p.final_path()));
  EXPECT_EQ(test::read_file(p.partial()), foreign) << "the other file is left alone";
  EXPECT_EQ(download_state_text(*p.h.controls, "org/m:transformers:Q4").value(), "idle");
}

TEST(ResourceDownload, NamesUpToTheLongestTheFileSystemTakes) {
  Harness h;
  // The names run up to 255 bytes. The ".part" partial file, its lock and its resume record are
  // derived from them and must still work at each length.
  for (std::size_t size : {236u, 240u, 245u, 250u, 251u, 255u}) {
    const std::string name = std::string(size - 5, 'n') + ".gguf";
    SCOPED_TRACE(size);
    // Broken off, kept, resumed: the partial file, its lock and its resume record all work.
    h.fake.route("/m.gguf", Response{.headers = {{"ETag", "\"v\""}}, .body = Body::pattern(200'000, true),
                                     .cut_after = 70'000});
    auto first = h.run(h.request("/m.gguf", "main", name));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().rfind("下载连接中断", 0), 0u) << first.error();
    ResourceId id{h.root.string(), "org/m", "Q4", name, "main"};
    // Reports the kept partial size for the resource: 70,000 bytes after the cut.
    EXPECT_EQ(model_resource_partial_status(id).value(), 70'000u);

    h.fake.route("/m.gguf", Response{.headers = {{"ETag", "\"v\""}}, .body = Body::pattern(200'000, true)});
    auto request = h.request("/m.gguf", "main", name);
    request.expected_sha256 = sha256_of(test::pattern_bytes(0, 200'000, true));
    auto second = h.run(request);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(h.fake.requests_to("/m.gguf").back().header("Range"), "bytes=70000-");
    EXPECT_EQ(fs::file_size(h.final_path(name)), 200'000u);
  }
  // Only the final files stay.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.final_path().parent_path())) left.push_back(e.path().filename());
  // The same Harness serves all six names, so exactly six final files must be left, with no
  // partial, lock or record beside them.
  EXPECT_EQ(left.size(), 6u) << testing::PrintToString(left);
}

// Every writer into a model's folders, against a deletion that another process has begun: B's
// deletion waits for A's running download, and meanwhile the writer (a third process) is
// refused before it touches anything, its source included. Once A's download has ended, B
// removes the whole model and nothing the writer was given is lost. A cancel or a status query
// of a resource with leftovers, from a third process or from B itself, answers and touches
// nothing of the model either.
TEST(ModelLock, EveryWriterIsRefusedWhileAnotherProcessDeletesTheModel) {
  using Write = std::function<std::expected<void, std::string>(TwoProcesses&, const fs::path& file,
                                                               const fs::path& folder)>;
  // Each download runs with a fresh control map, standing in for a third process that only the OS
  // locks can stop.
  auto download = [](std::string path, std::string type, std::string name) -> Write {
    return [=](TwoProcesses& p, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
      DownloadEnvironment c = p.h.env;
      c.controls = std::make_shared<DownloadControlState>();
      auto r = download_model_resource(c, p.h.request(path, type, name));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto gguf = [](std::string mode) -> Write {
    return [=](TwoProcesses& p, const fs::path& file, const fs::path&) -> std::expected<void, std::string> {
      // Imports the user's file as x.gguf in copy or move mode. A move refused during the deletion
      // must leave the source where it is.
      auto r = import_gguf_file({p.h.root.string(), "org/m", "Q4", "x.gguf", "main", file.string(), mode});
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto folder = [](std::string mode) -> Write {
    return [=](TwoProcesses& p, const fs::path&, const fs::path& source) -> std::expected<void, std::string> {
      auto r = import_transformers_folder(p.h.root.string(), "org/m", source.string(), mode);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  auto old_resource = [](TwoProcesses& p) {
    return ResourceId{p.h.root.string(), "org/m", "old", "old.json", "transformers"};
  };
  auto cancel = [&](bool in_deleting_process) -> Write {
    return [=](TwoProcesses& p, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
      // The cancel goes either through B's own map or through a fresh one; either way it must
      // answer without touching the old leftovers.
      auto controls = in_deleting_process ? p.b.controls : std::make_shared<DownloadControlState>();
      return cancel_model_download(*controls, old_resource(p));
    };
  };
  struct Case {
    const char* writer;
    Write write;
    // With no refusal the call must succeed, and the later tree comparison shows that it still
    // changed nothing.
    std::optional<std::string_view> refusal;  // none: answers, having touched nothing
  };
  const Case cases[] = {
      {"GGUF import, copy", gguf("copy"), kImportDuringDeletion},
      {"GGUF import, move", gguf("move"), kImportDuringDeletion},
      {"folder import, copy", folder("copy"), kImportDuringDeletion},
      {"folder import, move", folder("move"), kImportDuringDeletion},
      {"resource download", download("/m.gguf", "main", "m.gguf"), kModelBeingDeleted},
      {"repository file download", download("/o/r/resolve/main/c.json", "transformers", "c.json"), kModelBeingDeleted},
      {"repository manifest",
       [](TwoProcesses& p, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
         auto r = save_transformers_manifest(p.h.root.string(), "org/m", json{{"files", json::array()}});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       kWriteDuringDeletion},
      {"resource deletion",
       [&](TwoProcesses& p, const fs::path&, const fs::path&) { return delete_model_resource(old_resource(p)); },
       kWriteDuringDeletion},
      {"cancel, another process", cancel(false), std::nullopt},
      {"cancel, the deleting process", cancel(true), std::nullopt},
      {"resource status",
       [&](TwoProcesses& p, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
         auto r = model_resource_status(old_resource(p));
         if (!r) return std::unexpected(r.error());
         return {};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    TwoProcesses p;
    p.h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
    p.h.fake.route("/o/r/resolve/main/c.json", Response{.body = Body::bytes("{}")});
    const fs::path file = p.h.dir / "mine" / "own.gguf";
    const fs::path source = p.h.dir / "mine" / "folder";
    test::write_file(file, "GGUF the user's own");
    test::write_file(source / "config.json", "{}");
    test::write_file(source / "sub" / "w.bin", "weights");

    auto a = p.h.start(p.request());
    ASSERT_TRUE(p.a_is_mid_body());
    // What an earlier download of another file left: its partial file, its resume record, and
    // the temporary of a write of that record.
    const fs::path old_partial = p.h.root / "Transformers" / "org_m" / "old.json.part";
    test::write_file(old_partial, "{\"par");
    test::write_file(resume_record_path(old_partial), R"({"if_range":"\"v\""})");
    // The ".tmp-999999-0" file is the kind of temporary a record write leaves when it is killed.
    test::write_file(resume_record_path(old_partial) += ".tmp-999999-0", R"({"if_r)");
    auto b = std::async(std::launch::async, [&] {
      // The deletion's {20'000, 1ms} argument keeps it waiting on A while the writer is tried.
      return delete_custom_model_directory(p.b.controls, p.h.root.string(), "org/m", {20'000, 1ms});
    });
    // Waits until B holds the deletion mark, so the writer is tried inside the deletion and not
    // before it.
    ASSERT_TRUE(eventually([&] {
      return platform::FileLock::held_elsewhere(model_deletion_mark_path(p.h.root, "org_m")).value_or(false);
    })) << "B's deletion never began";

    auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(p.h.root)) out.insert(e.path());
      return out;
    };
    // The set of every path under the root before and after the call shows that the refused or
    // answering call created and removed nothing.
    const auto before = names();
    auto refused = c.write(p, file, source);
    if (c.refusal) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), *c.refusal);
    } else {
      EXPECT_TRUE(refused) << refused.error();
    }
    EXPECT_EQ(names(), before) << "a call beside the deletion creates and removes nothing";

    p.held_body->release();
    ASSERT_TRUE(a.get());
    auto deleted = b.get();
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(p.h.root / "org_m"));
    EXPECT_FALSE(fs::exists(p.h.root / "Transformers" / "org_m"));
    EXPECT_EQ(test::read_file(file), "GGUF the user's own");
    EXPECT_EQ(test::read_file(source / "sub" / "w.bin"), "weights");
    // Exactly one request, A's, shows that no refused download reached the server.
    EXPECT_EQ(p.h.fake.total_requests(), 1u) << "only A's download reached the server";
    // Each writer is run a second time once the deletion is over, and it must now succeed.
    EXPECT_TRUE(c.write(p, file, source)) << "the writer goes ahead once the deletion is over";
  }
}

// A download call that waits for a worker (small pool bounds) is reached by a cancel and by a
// deletion of its model: it answers "cancelled" at once, without a request, and the model stays
// deleted. Of several calls for one resource, the state is the newest call's.
TEST(ResourceDownload, ACallWaitingForAWorkerEndsCancelledWithoutStarting) {
  Harness h;
  auto held = test::make_gate();
  h.fake.route("/a.gguf", Response{.body = Body::pattern(5000, true), .hold_head = held});
  for (const char* path : {"/b.gguf", "/d.gguf"}) h.fake.route(path, Response{.body = Body::pattern(5000, true)});
  auto endpoints = std::make_shared<core::Endpoints>();
  endpoints->huggingface_origin = h.env.huggingface_origin;
  endpoints->extra_ca_file = h.env.extra_ca_file;
  core::BodyRegistry bodies;
  register_commands(bodies);
  // With one worker per kind, b queues behind a while a's head is held, which is the waiting call
  // these checks need.
  core::Dispatcher dispatcher(core::CommandContext{.downloads = h.controls, .endpoints = endpoints}, std::move(bodies),
                              core::PoolLimits{.max_threads = 4, .reserved = 2, .per_kind = 1});
  auto call = [&](std::string_view name, json args) {
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_TRUE(dispatcher.invoke(name, std::move(args), reply));
    return reply;
  };
  // resourceId doubles as the path and file name, so "b" fetches /b.gguf into b.gguf.
  auto args = [&](std::string id) {
    return json{{"modelsPath", h.root.string()}, {"modelId", "org/m"},           {"resourceId", id},
                {"url", h.fake.url("/" + id + ".gguf")}, {"filename", id + ".gguf"}, {"resourceType", "main"}};
  };
  // The state command runs through the dispatcher. A reply with no value reads as null.
  auto state = [&](std::string id) {
    auto reply = call("model_resource_download_state", {{"modelId", "org/m"}, {"resourceId", id}, {"resourceType", "main"}});
    EXPECT_TRUE(reply->wait());
    return reply->value.value_or(nullptr);
  };
  const ordered_json cancelled = DownloadResult::cancelled().to_json();

  auto a = call("download_model_resource", args("a"));
  ASSERT_TRUE(h.fake.wait_for_requests("/a.gguf", 1));
  auto b = call("download_model_resource", args("b"));
  // A queued call already reads as "downloading".
  EXPECT_EQ(state("b"), "downloading");
  auto cancel = call("cancel_model_download", args("b"));
  ASSERT_TRUE(cancel->wait());
  EXPECT_EQ(cancel->value, ordered_json(nullptr));
  // The cancel answers the queued call at once, while a still holds the only worker, and b never
  // sends a request.
  ASSERT_TRUE(b->done()) << "answered while the worker is still busy";
  EXPECT_EQ(b->value, cancelled);
  EXPECT_EQ(state("b"), "idle");

  // A new call for the same resource is not spoken for by an older one: neither by the one just
  // cancelled nor by a paused one that still waits.
  auto b2 = call("download_model_resource", args("b"));
  EXPECT_EQ(state("b"), "downloading");
  auto pause = call("pause_model_download", {{"modelId", "org/m"}, {"resourceId", "b"}, {"resourceType", "main"}});
  ASSERT_TRUE(pause->wait());
  EXPECT_EQ(pause->value, ordered_json(nullptr));
  EXPECT_EQ(state("b"), "paused");
  // b3 is the newest call, so the state follows it even though the paused b2 is still queued. b2
  // answers "paused" only when it runs.
  auto b3 = call("download_model_resource", args("b"));
  EXPECT_EQ(state("b"), "downloading");
  EXPECT_FALSE(b2->done()) << "a paused call answers when it runs";
  held->release();
  ASSERT_TRUE(a->wait() && b2->wait() && b3->wait());
  EXPECT_EQ(a->value.value_or(nullptr)["status"], "completed");
  EXPECT_EQ(b2->value.value_or(nullptr)["status"], "paused");
  EXPECT_EQ(b3->value.value_or(nullptr)["status"], "completed");
  // Exactly one request to /b.gguf, made by b3: b was cancelled and b2 was paused before either
  // ran.
  EXPECT_EQ(h.fake.count("/b.gguf"), 1u) << "only the last call downloaded";
  EXPECT_EQ(state("b"), "idle");

  // The same through a deletion of the model: the running download is cancelled and waited
  // for, the waiting one never starts and brings nothing back.
  held = test::make_gate();
  h.fake.route("/c.gguf", Response{.body = Body::pattern(5000, true), .hold_head = held});
  auto c = call("download_model_resource", args("c"));
  ASSERT_TRUE(h.fake.wait_for_requests("/c.gguf", 1));
  auto d = call("download_model_resource", args("d"));
  auto deletion = call("delete_custom_model_directory", {{"modelsPath", h.root.string()}, {"modelId", "org/m"}});
  // The deletion cancels c and waits for it. d, still queued, answers cancelled and never requests
  // /d.gguf.
  ASSERT_TRUE(deletion->wait() && c->wait() && d->wait());
  EXPECT_EQ(deletion->value, ordered_json(nullptr)) << deletion->error.value_or("");
  EXPECT_EQ(c->value, cancelled);
  EXPECT_EQ(d->value, cancelled);
  EXPECT_FALSE(fs::exists(h.root / "org_m"));
  EXPECT_EQ(h.fake.count("/d.gguf"), 0u);
  held->release();
}

TEST(ResourceDownload, ANameTheFolderCannotHoldIsRefusedBeforeAnyByte) {
  Harness h;
  h.fake.route("/m.gguf", Response{.body = Body::pattern(5000, true)});
  // The limit comes from the file system holding the test folder.
  const std::size_t most = platform::name_max_at(h.dir.path());
  for (std::size_t size : {most + 1, std::size_t{299}}) {
    SCOPED_TRACE(size);
    // For example, if most is 255, the name is 251 'n' plus ".gguf", 256 bytes, one past the
    // limit.
    const std::string name = std::string(size - 5, 'n') + ".gguf";
    auto r = h.run(h.request("/m.gguf", "main", name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("文件名过长，目标文件夹无法保存（{} 字节，最多 {} 字节）：{}", size, most,
                                     h.final_path(name).string()));
  }
  EXPECT_EQ(h.fake.total_requests(), 0u);
  // Refused before any request, and the model folder is never created.
  EXPECT_FALSE(fs::exists(h.root / "org_m"));
}

// A download killed right after its final rename leaves its partial file's lock and resume
// record, one killed while it wrote the record that write's temporary. The next download, status
// or deletion of the resource sweeps them, but never while a live download holds the lock.
TEST(ResourceDownload, TheNextCallSweepsWhatAKilledDownloadLeft) {
  struct Case {
    const char* call;
    std::function<void(Harness&)> run;
  };
  const Case cases[] = {
      {"download",
       [](Harness& h) {
         auto r = h.run(h.request("/m.gguf"));
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->to_json()["status"], "completed");
       }},
      {"status", [](Harness& h) { EXPECT_TRUE(model_resource_status({h.root.string(), "org/m", "Q4", "model.gguf", "main"})); }},
      {"deletion", [](Harness& h) { EXPECT_TRUE(delete_model_resource({h.root.string(), "org/m", "Q4", "model.gguf", "main"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Harness h;
    const fs::path lock = partial_lock_path(h.partial());
    const fs::path record = resume_record_path(h.partial());
    test::write_file(h.final_path(), "GGUF done");
    test::write_file(lock, "");
    test::write_file(record, R"({"if_range":"\"v\""})");
    // As write_file_atomically names it; the pid is of no matter, the lock tells who writes.
    const fs::path temporary = fs::path(record) += fmt::format(".tmp-{}-7", ::getpid());
    // ".tmp-x-7" does not have that form, so no call may remove it.
    const fs::path unrelated = fs::path(record) += ".tmp-x-7";
    test::write_file(temporary, R"({"if_ra)");
    test::write_file(unrelated, "not a temporary of ours");
    {
      // Registers another live download on the same partial file. While it lives, the call must
      // leave the lock, the record and the temporary alone.
      auto live = register_download(h.controls, "org/m:main:other", "org/m", h.partial());
      ASSERT_TRUE(live) << live.error();
      c.run(h);
      // For "download", the final file already exists, so the call completes without a request.
      EXPECT_TRUE(fs::exists(lock) && fs::exists(record) && fs::exists(temporary)) << "a live download's files stay";
    }
    // The registration ended with its scope, so this call sweeps all three leftovers.
    c.run(h);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(unrelated));
  }
}

// A download paused (or broken off) keeps its partial file and resume record; the temporary of a
// record write killed half way goes all the same, by the next download or status query.
TEST(ResourceDownload, ARecordWritesTemporaryGoesBesideAKeptPartialFile) {
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "status");
    Harness h;
    const std::string whole = test::pattern_bytes(0, 5000, true);
    h.fake.route("/m.gguf", Response{.headers = {{"ETag", "\"v\""}}, .body = Body::pattern(5000, true)});
    test::write_file(h.partial(), whole.substr(0, 1000));
    const fs::path record = resume_record_path(h.partial());
    test::write_file(record, R"({"if_range":"\"v\""})");
    // The name has the temporary form, so either call removes it even though the partial file and
    // its record stay.
    const fs::path temporary = fs::path(record) += ".tmp-4194303-12";
    test::write_file(temporary, R"({"if_)");
    if (download) {
      auto r = h.run(h.request("/m.gguf"));
      ASSERT_TRUE(r) << r.error();
      // The kept record's validator still matches, so the download resumes at 1000 bytes.
      EXPECT_EQ(h.fake.requests_to("/m.gguf").back().header("Range"), "bytes=1000-");
      EXPECT_EQ(test::read_file(h.final_path()), whole);
    } else {
      // The status call reports null for the resource and keeps the partial file and its record
      // for the next attempt.
      EXPECT_EQ(model_resource_status({h.root.string(), "org/m", "Q4", "model.gguf", "main"}).value(), nullptr);
      EXPECT_TRUE(fs::exists(h.partial()) && fs::exists(record)) << "kept for the next attempt";
    }
    EXPECT_FALSE(fs::exists(temporary));
  }
}
