/*
 * Drives HttpClient against in-process FakeServer instances and checks what reached the server
 * through its request log. The servers offer TLS with their own CA, plain HTTP, redirects, held
 * heads, cut or stalled bodies and several range modes. The HttpTest fixture owns a clean
 * environment and one server, and builds clients that trust that server's CA by default. The
 * client is used three ways: whole-body calls (get, request, read_all), a polled HttpTransfer
 * (wait_head, head, next_chunk, canceller) and a callback stream. Time-outs are tested with an
 * injected clock, so the bounds are counted in the client's own readings.
 */
#include "platform/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/endpoints.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry::platform;
using namespace kembry::test;
using namespace std::chrono_literals;

namespace {

class HttpTest : public ::testing::Test {
 protected:
  // Trusts the fake's CA unless `trust` is false.
  HttpClient client(HttpClientOptions options = {}, bool trust = true) {
    // A CA file given by the caller wins; only an empty extra_ca_file is filled with the fake's.
    if (trust && options.extra_ca_file.empty()) options.extra_ca_file = fake.ca_file().string();
    auto c = HttpClient::create(std::move(options));
    // Throwing turns a client that cannot be built into a test error at once, instead of an
    // unusable value later.
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  // Reads a transfer's body chunk by chunk, as a download does.
  static std::pair<std::string, std::optional<HttpError>> drain(HttpTransfer& t) {
    std::string body;
    while (true) {
      // Each poll waits at most 5 s. An error returns the bytes read so far together with it, and
      // an end chunk returns them with no error.
      auto chunk = t.next_chunk(5s);
      if (!chunk) return {body, chunk.error()};
      if (chunk->end) return {body, std::nullopt};
      body.append(chunk->data);
    }
  }

  // Declared before the server. Members are built in order and destroyed in reverse, so the
  // environment is cleaned before the server starts and restored after it stops.
  ScopedCleanEnvironment env;
  FakeServer fake;
};

// The fake's CA is trusted only through extra_ca_file. Without it the handshake fails with the tls
// kind, and the error text names the URL.
TEST_F(HttpTest, TlsIsVerifiedAgainstTheSystemStorePlusTheExtraCa) {
  fake.route("/hello", Response::text(200, "hi"));
  auto ok = client().get(fake.url("/hello"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->head.status, 200);
  EXPECT_EQ(ok->head.status_text(), "200 OK");
  EXPECT_EQ(ok->body, "hi");
  // localhost_url reaches the same server by host name, so its certificate must be accepted for
  // the name as well as the address.
  auto by_name = client().get(fake.localhost_url("/hello"));
  ASSERT_TRUE(by_name) << by_name.error().text;

  auto untrusted = client({}, false).get(fake.url("/hello"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::tls);
  EXPECT_EQ(untrusted.error().text, fmt::format("error sending request to {}: SSL certificate problem: unable to get "
                                                "local issuer certificate",
                                                fake.url("/hello")));
  // The count of 2 comes from the two trusted requests; the untrusted one never reached a handler.
  EXPECT_EQ(fake.count("/hello"), 2u);  // the untrusted one never got past the handshake
}

// A missing file and a file holding no PEM certificate both fail in create, with errors that name
// the path.
TEST_F(HttpTest, UnusableCaFileRefusesToBuildTheClient) {
  TempDir dir;
  auto missing = HttpClient::create({.extra_ca_file = (dir / "none.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("cannot read the CA file {}: No such file or directory (os error 2)", (dir / "none.pem").string()));
  write_file(dir / "empty.pem", "not a certificate\n");
  auto empty = HttpClient::create({.extra_ca_file = (dir / "empty.pem").string()});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), fmt::format("the CA file {} holds no PEM certificate", (dir / "empty.pem").string()));
}

// https_only refuses a plain address before connecting, and a redirect to one before following it.
// The lenient client follows the same redirect to plain HTTP.
TEST_F(HttpTest, HttpsOnlyRefusesPlainAddressesAndRedirectsToThem) {
  fake.route("/plain", Response::text(200, "plain"));
  fake.route("/to-http", Response::redirect(fake.http_url("/plain")));
  auto strict = client({.https_only = true});

  auto first = strict.get(fake.http_url("/plain"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, HttpErrorKind::refused_address);
  EXPECT_EQ(first.error().text,
            fmt::format("error sending request to {}: only HTTPS addresses are allowed", fake.http_url("/plain")));

  auto redirected = strict.get(fake.url("/to-http"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, HttpErrorKind::redirect);
  EXPECT_EQ(redirected.error().text,
            fmt::format("error sending request to {}: redirect to {} refused: only HTTPS addresses are allowed",
                        fake.url("/to-http"), fake.http_url("/plain")));
  // Zero requests to /plain shows that both refusals happened on the client side.
  EXPECT_EQ(fake.count("/plain"), 0u);

  // Without the rule the same redirect is followed.
  auto lenient = client().get(fake.url("/to-http"));
  ASSERT_TRUE(lenient) << lenient.error().text;
  EXPECT_EQ(lenient->body, "plain");
  EXPECT_EQ(lenient->head.effective_url, fake.http_url("/plain"));
}

// After a redirect chain only the last response's head remains: its headers and its full URL,
// query included, and nothing from the hops.
TEST_F(HttpTest, RedirectsKeepOnlyTheFinalHead) {
  FakeServer other;
  Response hop = Response::redirect(other.url("/final?x=1"), 301);
  hop.headers.emplace_back("X-Hop", "1");
  // The relative Location "/middle" resolves against the fake's own address, and the 301 from
  // there crosses to the second server.
  fake.route("/start", Response::redirect("/middle"));  // a relative Location
  fake.route("/middle", hop);
  Response final_response = Response::text(200, "done");
  final_response.headers.emplace_back("X-Final", "yes");
  other.route("/final", final_response);

  auto r = client().get(fake.url("/start"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->head.effective_url, other.url("/final?x=1"));
  // Header lookup ignores case: "X-Final" is found as "x-final".
  EXPECT_EQ(r->head.header("x-final"), "yes");
  EXPECT_FALSE(r->head.header("X-Hop"));
  EXPECT_FALSE(r->head.header("Location"));

  auto unfollowed = client({.follow_redirects = false}).get(fake.url("/start"));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.header("Location"), "/middle");

  // With max_redirects 3 the loop costs 4 requests: the first plus three followed hops. The next
  // Location is then refused with the redirect kind.
  fake.route("/loop", Response::redirect("/loop"));
  auto loop = client({.max_redirects = 3}).get(fake.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::redirect);
  EXPECT_EQ(fake.count("/loop"), 4u);
}

TEST_F(HttpTest, HeldHeadIsPolledThenArrives) {
  auto gate = make_gate();
  fake.route("/held", Response{.body = Body::bytes("late"), .hold_head = gate});
  auto transfer = client().open(HttpRequest::get(fake.url("/held")));
  // The request goes out only while the owner drives the transfer, as a download's 100 ms
  // polls do.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // While the gate holds the head, each wait_head(20ms) returns false. The loop also drives the
  // transfer until the server has logged the request.
  while (fake.count("/held") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the held request never went out";
    auto ready = transfer.wait_head(20ms);
    ASSERT_TRUE(ready) << ready.error().text;
    ASSERT_FALSE(*ready);
  }
  // With the request logged, another 100 ms wait still reports no head, because the gate is shut.
  auto still = transfer.wait_head(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  gate->release();
  // Once the gate is released, head() returns the 200 head, and the body is read after it.
  auto head = transfer.head();
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  auto [body, error] = drain(transfer);
  EXPECT_FALSE(error);
  EXPECT_EQ(body, "late");
}

// A cancel from another thread while head() waits must end the wait within 200 ms with the
// cancelled kind.
TEST_F(HttpTest, HeldHeadIsAbandonedPromptlyOnCancel) {
  auto gate = make_gate();
  fake.route("/held", Response{.hold_head = gate});
  auto transfer = client().open(HttpRequest::get(fake.url("/held")));
  auto canceller = transfer.canceller();
  auto cancelled_at = std::async(std::launch::async, [&] {
    // Cancelling only after the server has logged the request means the cancel hits a request
    // already in flight.
    EXPECT_TRUE(fake.wait_for_requests("/held", 1));
    auto t = std::chrono::steady_clock::now();
    canceller.cancel();
    return t;
  });
  auto head = transfer.head();
  auto returned_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(head);
  EXPECT_LT(returned_at - cancelled_at.get(), 200ms);
  EXPECT_EQ(head.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(head.error().text, fmt::format("error sending request to {}: cancelled", fake.url("/held")));
  transfer = client().open(HttpRequest::get(fake.url("/other")));  // drops the cancelled connection
  canceller.cancel();                                               // harmless once it is gone
  EXPECT_TRUE(fake.wait_until_idle());
  // Status 0 in the log means the server never sent a response head for that request.
  EXPECT_EQ(fake.requests_to("/held").at(0).status, 0);  // the head was never sent
}

// For both framings, a body cut at 40,000 of 100,000 bytes delivers exactly the 40,000 bytes that
// came, then a broken_body error that still carries status 200.
TEST_F(HttpTest, CutBodyIsAnErrorAfterTheBytesThatArrived) {
  for (Framing framing : {Framing::content_length, Framing::chunked}) {
    fake.route("/cut", Response{.body = Body::pattern(100'000), .framing = framing, .cut_after = 40'000});
    auto transfer = client().open(HttpRequest::get(fake.url("/cut")));
    auto [body, error] = drain(transfer);
    ASSERT_TRUE(error) << "framing " << static_cast<int>(framing);
    EXPECT_EQ(error->kind, HttpErrorKind::broken_body);
    EXPECT_EQ(error->status, 200);
    EXPECT_TRUE(error->text.starts_with(fmt::format("error reading the response body from {}: ", fake.url("/cut"))))
        << error->text;
    EXPECT_EQ(body, pattern_bytes(0, 40'000));
  }
}

TEST_F(HttpTest, StallEndsWithTheIdleTimeOut) {
  // Long enough that a busy machine's server thread is never silent that long by accident.
  fake.route("/stall", Response{.body = Body::pattern(1 << 20), .stall_after = 1000});
  auto r = client({.idle_timeout = 1500ms}).get(fake.url("/stall"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout);
  EXPECT_EQ(r.error().text,
            fmt::format("error reading the response body from {}: no data received for 1500 ms", fake.url("/stall")));

  // A held head counts as silence too.
  fake.route("/held", Response{.hold_head = make_gate()});
  auto held = client({.idle_timeout = 300ms}).get(fake.url("/held"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, fmt::format("error sending request to {}: no data received for 300 ms", fake.url("/held")));

  // total_timeout ends the same stalled transfer too, with the same kind.
  auto total = client({.total_timeout = 300ms}).get(fake.url("/stall"));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, HttpErrorKind::timeout);
}

// A clock that moves on by `step` at every reading, and by `advance` when told: time-outs are
// counted in the client's own readings, whatever the machine's speed.
class TestClock {
 public:
  explicit TestClock(std::chrono::milliseconds step) : step_(step) {}
  std::function<std::chrono::steady_clock::time_point()> reader() const {
    // The reader captures the shared counter rather than the TestClock, so copies held by clients
    // stay valid. Each reading adds step first and returns the new total as a steady_clock time
    // point.
    return [ms = ms_, step = step_.count()] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms += step));
    };
  }
  // Every reader made by this clock shares the counter, so advance moves them all at once.
  void advance(std::chrono::milliseconds d) { *ms_ += d.count(); }

 private:
  // Shared so that the copies of the reader and advance() all move one counter.
  std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::milliseconds step_;
};

TEST_F(HttpTest, TheIdleBoundIsOneUnbrokenSilence) {
  // Five silences of 300 polls each, one millisecond apiece on the client's clock: each far
  // inside the 1000 ms bound, all of them together well past it.
  TestClock clock(1ms);
  std::vector<GatePtr> steps;
  for (int i = 0; i < 5; ++i) steps.push_back(make_gate());
  // The drip sends 100 bytes for each released gate, so five gates cover the 500-byte body.
  fake.route("/drip", Response{.body = Body::pattern(500), .drip = Drip{.step = 100, .paced = steps}});
  auto transfer = client({.idle_timeout = 1000ms, .clock = clock.reader()}).open(HttpRequest::get(fake.url("/drip")));
  ASSERT_TRUE(transfer.head());
  std::string body;
  for (const auto& step : steps) {
    for (int i = 0; i < 300; ++i) {
      // A poll that finds nothing must return an empty, non-final chunk, not a time-out. The
      // ASSERT message shows how many bytes had arrived when a time-out did come.
      auto quiet = transfer.next_chunk(0ms);
      ASSERT_TRUE(quiet) << "after " << body.size() << " bytes: " << quiet.error().text;
      ASSERT_TRUE(quiet->data.empty() && !quiet->end);
    }
    step->release();
    const auto before = body.size();
    // Reading continues until this gate's 100 bytes are all in, since they may come in several
    // chunks.
    while (body.size() < before + 100) {
      auto chunk = transfer.next_chunk(60s);
      ASSERT_TRUE(chunk) << chunk.error().text;
      ASSERT_FALSE(chunk->end);
      body.append(chunk->data);
    }
  }
  auto end = transfer.next_chunk(60s);
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_TRUE(end->end);
  EXPECT_EQ(body, pattern_bytes(0, 500));

  // One silence as long as the bound ends the transfer, with the bytes that came before it.
  fake.route("/stall", Response{.body = Body::pattern(1000), .stall_after = 100});
  auto stalled = client({.idle_timeout = 1000ms, .clock = clock.reader()}).open(HttpRequest::get(fake.url("/stall")));
  std::string got;
  while (got.size() < 100) {
    auto chunk = stalled.next_chunk(60s);
    ASSERT_TRUE(chunk) << chunk.error().text;
    got.append(chunk->data);
  }
  std::optional<HttpError> error;
  // 100,000 polls, at 1 ms or more of client time each, run far past the 1000 ms bound. A missing
  // time-out therefore fails the ASSERT below instead of spinning forever.
  for (int polls = 0; polls < 100'000 && !error; ++polls) {
    auto chunk = stalled.next_chunk(0ms);
    if (!chunk) error = chunk.error();
    else got.append(chunk->data);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, HttpErrorKind::timeout);
  EXPECT_EQ(error->text,
            fmt::format("error reading the response body from {}: no data received for 1000 ms", fake.url("/stall")));
  EXPECT_EQ(got, pattern_bytes(0, 100));
}

// head_timeout counts from the request's start and read_all_timeout from the start of the read.
// Both end transfers whose data never pauses, which an idle bound alone would never end.
TEST_F(HttpTest, HeadAndWholeBodyBoundsHoldAgainstAServerThatNeverPauses) {
  TestClock clock(1ms);
  const HttpClientOptions bounded{.head_timeout = 600ms, .read_all_timeout = 300ms, .clock = clock.reader()};
  // A body that keeps coming: the whole read ends at its bound, counted from the start of the read.
  fake.route("/drip", Response{.body = Body::pattern(1 << 20), .drip = Drip{.gap = 1ms}});
  auto transfer = client(bounded).open(HttpRequest::get(fake.url("/drip")));
  ASSERT_TRUE(transfer.head());
  clock.advance(10s);  // between the head and the read: not the read's time
  auto body = transfer.read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::timeout);
  EXPECT_EQ(body.error().text, fmt::format("error reading the response body from {}: the body did not arrive within "
                                           "300 ms",
                                           fake.url("/drip")));
  // A head that keeps coming ends at the head's bound, from the request's start.
  fake.route("/slow-head", Response{.headers = {{"X-Pad", std::string(1 << 20, 'p')}}, .drip = Drip{.gap = 1ms, .head = true}});
  auto head = client(bounded).open(HttpRequest::get(fake.url("/slow-head"))).head();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::timeout);
  EXPECT_EQ(head.error().text, fmt::format("error sending request to {}: the response head did not arrive within 600 ms",
                                           fake.url("/slow-head")));
  // `request` is one whole read: its bound covers the head too.
  auto whole = client(bounded).get(fake.url("/slow-head"));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text,
            fmt::format("error sending request to {}: the body did not arrive within 300 ms", fake.url("/slow-head")));
  // Inside the bounds nothing changes.
  fake.route("/ok", Response::text(200, "fine"));
  auto ok = client(bounded).get(fake.url("/ok"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(HttpTest, SlowReaderIsNotIdle) {
  // The idle clock runs only while the client reads: a reader busy elsewhere (a slow disk)
  // must not time its own transfer out.
  fake.route("/big", Response{.body = Body::pattern(3 << 20)});
  // The head must come within the idle time-out even on a busy machine; the reader then stays
  // away well past it.
  auto transfer = client({.idle_timeout = 1500ms}).open(HttpRequest::get(fake.url("/big")));
  ASSERT_TRUE(transfer.head());
  // 3000 ms is twice the idle bound. The drain must still receive all 3 MiB afterwards.
  std::this_thread::sleep_for(3000ms);
  auto [body, error] = drain(transfer);
  ASSERT_FALSE(error) << error->text;
  EXPECT_EQ(body.size(), 3u << 20);
}

// With no max_body_bytes set, whole-body reads still stop at kDefaultMaxBodyBytes, whether the
// size is announced or the body runs until the connection closes.
TEST_F(HttpTest, AWholeBodyInMemoryIsBoundedEvenWhenTheClientNamesNoCap) {
  constexpr std::uint64_t kOver = kDefaultMaxBodyBytes + 1;
  fake.route("/announced", Response{.body = Body::pattern(4 * kDefaultMaxBodyBytes)});
  fake.route("/endless", Response{.body = Body::pattern(4 * kDefaultMaxBodyBytes), .framing = Framing::close});
  auto plain = client();
  ASSERT_FALSE(plain.options().max_body_bytes);
  for (const char* path : {"/announced", "/endless"}) {
    auto r = plain.get(fake.url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, HttpErrorKind::too_large) << path;
  }
  // A stream is the way to take more: it never holds the body.
  fake.route("/over", Response{.body = Body::pattern(kOver), .framing = Framing::chunked});
  std::uint64_t seen = 0;
  // stream hands each chunk to the callback as it arrives, so a body one byte over the default cap
  // completes.
  auto streamed = plain.stream(HttpRequest::get(fake.url("/over")), nullptr, [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  });
  ASSERT_TRUE(streamed) << streamed.error().text;
  EXPECT_EQ(seen, kOver);
  ASSERT_TRUE(fake.wait_until_idle());
  // The close-framed body is dropped well before its full four-times-the-cap size: the server sent
  // less than twice the cap.
  EXPECT_LT(fake.requests_to("/endless").at(0).body_bytes_sent, 2 * kDefaultMaxBodyBytes);
}

// An announced size over the cap fails, a chunked body fails once it passes the cap, and a body of
// exactly the cap is accepted.
TEST_F(HttpTest, BodyOverTheCapIsRefusedWithoutReadingItAll) {
  constexpr std::uint64_t kBig = 64 << 20;
  constexpr std::uint64_t kCap = 1 << 20;
  fake.route("/announced", Response{.body = Body::pattern(kBig)});
  fake.route("/chunked", Response{.body = Body::pattern(kBig), .framing = Framing::chunked});
  fake.route("/exact", Response{.body = Body::pattern(kCap), .framing = Framing::chunked});
  fake.route("/zeros", Response{.body = Body::bytes(std::string(4 << 20, '\0')), .gzip = true});
  auto capped = client({.max_body_bytes = kCap});

  auto announced = capped.get(fake.url("/announced"));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(announced.error().status, 200);
  // 64 << 20 is 67,108,864 and 1 << 20 is 1,048,576, the numbers the message prints.
  EXPECT_EQ(announced.error().text,
            fmt::format("error reading the response body from {}: the announced body of 67108864 bytes exceeds the "
                        "limit of 1048576 bytes",
                        fake.url("/announced")));

  auto chunked = capped.get(fake.url("/chunked"));
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(chunked.error().text, fmt::format("error reading the response body from {}: the body exceeds the limit "
                                              "of 1048576 bytes",
                                              fake.url("/chunked")));

  auto exact = capped.get(fake.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), kCap);

  // The cap counts decoded bytes: a small compressed body can still be too large.
  auto zeros = capped.get(fake.url("/zeros"));
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().kind, HttpErrorKind::too_large);

  ASSERT_TRUE(fake.wait_until_idle());
  // The server finished neither body and sent less than half of each, so the client stopped
  // reading early.
  for (const char* path : {"/announced", "/chunked"}) {
    auto log = fake.requests_to(path).at(0);
    EXPECT_FALSE(log.finished) << path;
    EXPECT_LT(log.body_bytes_sent, kBig / 2) << path;
  }
}

// The proxy variables point at a second fake. Loopback requests go direct, an outside host goes to
// the proxy as a CONNECT to host:443, and no_proxy still exempts a named host.
TEST_F(HttpTest, EnvironmentProxyIsNeverUsedForLoopback) {
  FakeServer proxy;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy"}) env.set(name, proxy.http_url(""));
  fake.route("/hello", Response::text(200, "direct"));
  auto c = client();
  auto r = c.get(fake.url("/hello"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "direct");
  auto plain = c.get(fake.http_url("/hello"));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(proxy.total_requests(), 0u);

  // Outside hosts still go through it (the proxy refuses the tunnel here).
  auto outside = c.get("https://kembry-proxy-check.invalid/x");
  ASSERT_FALSE(outside);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "kembry-proxy-check.invalid:443");

  // The environment's own exceptions still apply.
  env.set("no_proxy", "kembry-proxy-check.invalid");
  // Tried directly, the unresolvable host fails with the connect kind, and the proxy's count stays
  // at 1.
  auto excepted = client().get("https://kembry-proxy-check.invalid/x");
  ASSERT_FALSE(excepted);
  EXPECT_EQ(excepted.error().kind, HttpErrorKind::connect);
  EXPECT_EQ(proxy.total_requests(), 1u);
}

// Port 1 on loopback is expected to refuse. The error names scheme, host, port and path but leaves
// out the query string.
TEST_F(HttpTest, ConnectionRefusedNamesTheAddress) {
  auto r = client({.connect_timeout = 5s}).get("https://127.0.0.1:1/x?token=secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect);
  EXPECT_TRUE(r.error().text.starts_with("error sending request to https://127.0.0.1:1/x: ")) << r.error().text;
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
}

// status_text uses the standard phrase for a known code whatever reason the server sent. For an
// unknown code it uses the server's reason, or the bare number when there is none. head.reason is
// filled with the standard phrase only when the server sent none.
TEST_F(HttpTest, StatusTextsUseCanonicalPhrases) {
  fake.route("/none", Response{.status = 404, .reason = ""});
  fake.route("/odd", Response{.status = 599, .reason = "Odd"});
  fake.route("/bare", Response{.status = 599, .reason = ""});
  fake.route("/wrong", Response{.status = 404, .reason = "Nope"});
  auto c = client();
  struct Case {
    const char* path;
    const char* reason;
    const char* text;
  } cases[] = {
      {"/none", "Not Found", "404 Not Found"},
      {"/odd", "Odd", "599 Odd"},
      {"/bare", "", "599"},
      {"/wrong", "Nope", "404 Not Found"},
  };
  for (const auto& k : cases) {
    auto r = c.get(fake.url(k.path));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->head.success());
    EXPECT_EQ(r->head.reason, k.reason) << k.path;
    EXPECT_EQ(r->head.status_text(), k.text) << k.path;
  }
  auto r = c.get(fake.url("/none?sig=1"));
  // The error text drops the query "?sig=1" from the URL.
  EXPECT_EQ(http_status_error_text(r->head), fmt::format("HTTP 404 Not Found from {}", fake.url("/none")));
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(http_status_text(299, "Custom"), "299 Custom");
}

// Repeated headers keep their order and are found whatever their case. Raw bytes, even invalid
// UTF-8, come through unchanged.
TEST_F(HttpTest, ResponseHeadersAsReceived) {
  Response r = Response::text(200, "x");
  r.headers.emplace_back("Link", "<https://a/next>; rel=\"next\"");
  r.headers.emplace_back("LINK", "<https://a/last>; rel=\"last\"");
  r.headers.emplace_back("X-Raw", "caf\xc3\xa9 \xff");
  fake.route("/h", r);
  fake.route("/gz", Response{.body = Body::bytes("compressed text"), .gzip = true});
  auto c = client();
  auto got = c.get(fake.url("/h"));
  ASSERT_TRUE(got);
  auto links = got->head.header_values("link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1], "<https://a/last>; rel=\"last\"");
  EXPECT_EQ(got->head.header("x-raw"), "caf\xc3\xa9 \xff");
  // Content-Length is 1 for the one-byte body "x".
  EXPECT_EQ(got->head.content_length(), 1u);

  auto gz = c.get(fake.url("/gz"));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, "compressed text");
  EXPECT_EQ(gz->head.content_length(), std::nullopt);  // it counts encoded bytes
}

// The log holds four requests in order. First, custom headers alongside the default
// Accept-Encoding; second, identity with no User-Agent; third, a JSON POST without Expect; fourth,
// a per-request Accept-Encoding that replaces the default instead of adding to it.
TEST_F(HttpTest, RequestHeadersAndBodies) {
  fake.route("/echo", Response::json("{}"));
  auto branded = client({.user_agent = "Kembry/0.1 (model resource download)"});
  ASSERT_TRUE(branded.get(fake.url("/echo"), {{"Accept", "application/octet-stream"}, {"Range", "bytes=5-"}}));
  ASSERT_TRUE(client({.accept_encoding = "identity"}).get(fake.url("/echo")));
  ASSERT_TRUE(client().request(HttpRequest::post_json(fake.url("/echo"), R"({"a":"b"})",
                                                      {{"Authorization", "Bearer t"}})));
  ASSERT_TRUE(client().get(fake.url("/echo"), {{"Accept-Encoding", "identity"}}));

  auto log = fake.requests_to("/echo");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("User-Agent"), "Kembry/0.1 (model resource download)");
  EXPECT_EQ(log[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(log[0].header("Range"), "bytes=5-");
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(log[1].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(log[1].header("User-Agent"));
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].body, R"({"a":"b"})");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer t");
  EXPECT_FALSE(log[2].header("Expect"));
  int accept_encodings = 0;
  // Counting by exact name catches a duplicate header, which header() would hide by returning just
  // one value.
  for (const auto& [name, value] : log[3].headers) accept_encodings += name == "Accept-Encoding";
  EXPECT_EQ(accept_encodings, 1);
  EXPECT_EQ(log[3].header("Accept-Encoding"), "identity");

  // Header injection is refused before anything is sent.
  auto injected = client().get(fake.url("/echo"), {{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, HttpErrorKind::invalid_request);
  EXPECT_EQ(fake.count("/echo"), 4u);
}

TEST_F(HttpTest, FakeRangeModesAndFramings) {
  constexpr std::uint64_t kSize = 5000;
  struct Case {
    RangeMode mode;
    Framing framing;
    const char* range;
    int status;
    std::optional<std::string> content_range;
    std::uint64_t from;
    std::uint64_t length;
  } cases[] = {
      {RangeMode::honour, Framing::content_length, "bytes=1000-", 206, "bytes 1000-4999/5000", 1000, 4000},
      {RangeMode::honour, Framing::chunked, "bytes=10-19", 206, "bytes 10-19/5000", 10, 10},
      {RangeMode::honour, Framing::close, nullptr, 200, std::nullopt, 0, kSize},
      {RangeMode::honour, Framing::content_length, "bytes=5000-", 416, "bytes */5000", 0, 0},
      {RangeMode::ignore, Framing::content_length, "bytes=1000-", 200, std::nullopt, 0, kSize},
      {RangeMode::always_416, Framing::content_length, "bytes=1000-", 416, "bytes */5000", 0, 0},
      {RangeMode::always_416, Framing::content_length, nullptr, 200, std::nullopt, 0, kSize},
      {RangeMode::wrong_start, Framing::close, "bytes=1000-", 206, "bytes 0-4999/5000", 0, kSize},
  };
  auto c = client();
  for (const auto& k : cases) {
    fake.route("/file", Response{.body = Body::pattern(kSize, true), .framing = k.framing, .range = k.mode});
    HttpHeaders headers;
    if (k.range) headers.emplace_back("Range", k.range);
    auto r = c.get(fake.url("/file"), headers);
    ASSERT_TRUE(r) << r.error().text;
    SCOPED_TRACE(fmt::format("mode {} range {}", static_cast<int>(k.mode), k.range ? k.range : "none"));
    EXPECT_EQ(r->head.status, k.status);
    EXPECT_EQ(r->head.header("Content-Range"), k.content_range);
    EXPECT_EQ(r->body, pattern_bytes(k.from, k.length, true));
  }
  EXPECT_EQ(pattern_bytes(0, 4, true), "GGUF");
  EXPECT_NE(pattern_bytes(0, 4096), pattern_bytes(65521, 4096));  // no short period

  // A list of responses is served in order, and the last one repeats once the list runs out.
  fake.route("/seq", std::vector<Response>{Response::with_status(416), Response::text(200, "again")});
  EXPECT_EQ(c.get(fake.url("/seq"))->head.status, 416);
  EXPECT_EQ(c.get(fake.url("/seq"))->body, "again");
  EXPECT_EQ(c.get(fake.url("/seq"))->body, "again");
}

// Returning false from the chunk callback stops the stream with stopped set and body_bytes equal
// to what the callback saw. A head callback returning false stops the stream before any body is
// read.
TEST_F(HttpTest, StreamingCallbacksCanStop) {
  fake.route("/big", Response{.body = Body::pattern(8 << 20)});
  auto c = client();
  std::uint64_t seen = 0;
  auto stopped = c.stream(HttpRequest::get(fake.url("/big")), nullptr, [&](std::string_view chunk) {
    seen += chunk.size();
    return seen < 100'000;
  });
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->body_bytes, seen);
  EXPECT_LT(seen, 8u << 20);

  auto refused = c.stream(
      HttpRequest::get(fake.url("/missing")), [](const HttpHead& head) { return head.success(); },
      [](std::string_view) { return true; });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->stopped);
  EXPECT_EQ(refused->head.status, 404);
  EXPECT_EQ(refused->body_bytes, 0u);

  std::string whole;
  auto full = c.stream(HttpRequest::get(fake.url("/big")), nullptr, [&](std::string_view chunk) {
    whole.append(chunk);
    return true;
  });
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->stopped);
  EXPECT_EQ(whole, pattern_bytes(0, 8 << 20));
}

// Percent-encoded dot segments, in either case and either form, must not escape the served root.
// Those paths and a missing file all give 404.
TEST_F(HttpTest, ServeDirectoryStaysInsideItsRoot) {
  TempDir dir;
  write_file(dir / "root" / "a" / "model.gguf", "GGUF-data");
  write_file(dir / "secret.txt", "secret");
  fake.serve_directory("/files/", dir / "root");
  auto c = client();
  // "bytes=5-" on "GGUF-data" leaves "data".
  auto ok = c.get(fake.url("/files/a/model.gguf"), {{"Range", "bytes=5-"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->head.status, 206);
  EXPECT_EQ(ok->body, "data");
  for (const char* path : {"/files/a/%2e%2e/%2E%2E/secret.txt", "/files/..%2f..%2fsecret.txt", "/files/a/missing"}) {
    auto r = c.get(fake.url(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.status, 404) << path;
  }
}

}  // namespace

// An endpoints file named by the environment variable supplies the library URL and an extra CA
// file. The client options built from it must then trust the fake's CA.
TEST(EndpointsClient, ExtraCaFromTheEndpointsFileIsTrusted) {
  ScopedCleanEnvironment env;
  FakeServer fake;
  fake.route("/api/model-library.json", Response::json("{}"));
  TempDir dir;
  write_file(dir / "endpoints.json",
             fmt::format(R"({{"model_library_url":"{}","extra_ca_file":"{}"}})", fake.url("/api/model-library.json"),
                         fake.ca_file().string()));
  env.set("KEMBRY_ENDPOINTS_FILE", (dir / "endpoints.json").string());
  auto endpoints = kembry::core::endpoints_from_environment();
  ASSERT_TRUE(endpoints) << endpoints.error();
  auto options = kembry::core::http_client_options(*endpoints);
  options.user_agent = "Kembry/0.1 (official model library sync)";
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client) << client.error();
  auto r = client->get(endpoints->model_library_url);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "{}");
}
