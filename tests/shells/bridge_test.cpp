/*
 * Tests the bridge that carries page messages to the core dispatcher and the shell, using a fake
 * page channel, a fake shell host and a fake updater. Fixture builds a dispatcher with one bound
 * command, get_auto_start, which answers true, and a Bridge over it with the page permission table
 * and an opener callback. The main and updater channels are attached to the shared EventHub. Each
 * test sends JSON messages through call and compares the exact answer text. Host actions,
 * restarts, opened URLs and channel posts are then checked in the order they were recorded.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/dispatcher.hpp"
#include "shells/bridge.hpp"
#include "tests/support/recording.hpp"

using namespace kembry;
using namespace kembry::platform;
using namespace kembry::shells;
using namespace kembry::updater;

namespace {

// Stands in for a page: it stores every posted message under a mutex and wakes waiters, so events
// and progress posted from other threads can be read back in order.
class FakeChannel final : public PageChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  const std::string& window_label() const override { return label_; }
  void post(std::string message) override {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Waits at most 10 seconds for n posts and then returns whatever arrived, so a missing post
  // shows up as a short vector rather than a hang.
  std::vector<std::string> wait_posts(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_.size() >= n; });
    return posts_;
  }
  std::vector<std::string> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::string label_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> posts_;
};

// Lists exactly two windows, main and updater, so any other label is unknown to the host. It
// records each window action in order, always succeeds, and counts restart requests.
class FakeHost final : public ShellHost {
 public:
  std::vector<std::string> window_labels() override { return {"main", "updater"}; }
  std::expected<void, std::string> window_action(std::string_view label, WindowAction action) override {
    actions.emplace_back(label, action);
    return {};
  }
  void request_restart() override { ++restarts; }
  std::vector<std::pair<std::string, WindowAction>> actions;
  int restarts = 0;
};

class FakeUpdater final : public Updater {
 public:
  std::expected<nlohmann::ordered_json, std::string> check() override {
    return nlohmann::ordered_json{{"version", "0.2.0"}};
  }
  // Sends two progress events and then fails, so a test can see progress reaching the page before
  // the error answer.
  std::expected<void, std::string> download_and_install(
      const std::function<void(const nlohmann::ordered_json&)>& progress) override {
    progress({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
    progress({{"event", "Finished"}});
    return std::unexpected("签名校验失败");
  }
};

struct Fixture : ::testing::Test {
  // The dispatcher gets one command body, and the bridge's opener records each URL and returns
  // open_result, which is success until a test sets an error.
  Fixture() {
    core::BodyRegistry bodies;
    bodies.bind("get_auto_start", [](core::CommandContext&, const core::Args&) -> core::CommandResult { return true; });
    core::CommandContext ctx;
    ctx.events = events;
    dispatcher = std::make_unique<core::Dispatcher>(std::move(ctx), std::move(bodies));
    bridge = std::make_unique<Bridge>(*dispatcher, *events, host, frontend::page_permissions(),
                                      std::make_shared<FakeUpdater>(), [this](std::string_view url) {
                                        opened.emplace_back(url);
                                        return open_result;
                                      });
    // Only main and updater listen on the hub; the other channel can send calls but never gets
    // events.
    events->attach(main);
    events->attach(updater);
  }

  // Sends one message from `channel` and waits for its answer.
  std::string call(const std::shared_ptr<FakeChannel>& channel, const std::string& message) {
    // The answer callback may run on another thread, so the answer is handed over under a mutex
    // and condition variable; after 10 seconds the text "<no answer>" is returned instead.
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> answer;
    bridge->handle(channel, message, [&](std::string text) {
      std::lock_guard lock(m);
      answer = std::move(text);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer.value_or("<no answer>");
  }

  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
  FakeHost host;
  std::unique_ptr<core::Dispatcher> dispatcher;
  std::unique_ptr<Bridge> bridge;
  std::vector<std::string> opened;
  std::expected<void, std::string> open_result;
  std::shared_ptr<FakeChannel> main = std::make_shared<FakeChannel>("main");
  std::shared_ptr<FakeChannel> updater = std::make_shared<FakeChannel>("updater");
  std::shared_ptr<FakeChannel> other = std::make_shared<FakeChannel>("other");
};

}  // namespace

// A call needs an integer id and exactly one of cmd or op; args default to an empty object. A
// string or fractional id, a missing cmd or op, both at once, a non-string cmd and truncated JSON
// are all rejected.
TEST(BridgeCall, ParsesCommandsAndOperations) {
  auto c = parse_bridge_call(R"({"id":3,"cmd":"get_auto_start"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3);
  EXPECT_EQ(c->command, "get_auto_start");
  EXPECT_EQ(c->args, json::object());
  auto o = parse_bridge_call(R"({"id":4,"op":"window.show","args":{"label":"main"}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->operation, "window.show");
  EXPECT_EQ(o->args["label"], "main");
  for (const char* bad : {"", "[]", "{\"cmd\":\"x\"}", R"({"id":"1","cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
                          R"({"id":1})", R"({"id":1,"cmd":"x","op":"y"})", R"({"id":1,"cmd":7})", "{\"id\":1,"}) {
    EXPECT_FALSE(parse_bridge_call(bad)) << bad;
  }
}

TEST_F(Fixture, CommandsGoToTheDispatcher) {
  EXPECT_EQ(call(main, R"({"id":1,"cmd":"get_auto_start","args":{}})"), R"({"id":1,"ok":true})");
  // An unknown command, even from a window outside the permission table, gets the dispatcher's
  // error under the caller's id.
  EXPECT_EQ(call(other, R"({"id":2,"cmd":"nope"})"), R"({"id":2,"err":"unknown command `nope`"})");
  // parse_bridge_call rejects this message, yet the bridge still answers with its id and the
  // reason.
  EXPECT_EQ(call(main, R"({"id":5,"cmd":7})"), R"({"id":5,"err":"cmd must be a string"})");
}

// Permission is checked per window: other has no entry, and main lacks window.close. An operation
// the bridge does not know gets its own message, and none of these reached the host.
TEST_F(Fixture, OperationsFollowThePermissionTable) {
  EXPECT_EQ(call(other, R"({"id":1,"op":"window.show"})"),
            R"({"id":1,"err":"shell operation `window.show` is not allowed in window `other`"})");
  EXPECT_EQ(call(main, R"({"id":2,"op":"window.close"})"),
            R"({"id":2,"err":"shell operation `window.close` is not allowed in window `main`"})");
  EXPECT_EQ(call(main, R"({"id":3,"op":"test.report","args":{}})"),
            R"({"id":3,"err":"unknown shell operation `test.report`"})");
  EXPECT_TRUE(host.actions.empty());
}

TEST_F(Fixture, WindowOperationsActOnTheCallersWindowOrANamedOne) {
  // With no label the action targets the calling window, so this show goes to updater; a named
  // label sends focus to main instead.
  EXPECT_EQ(call(updater, R"({"id":1,"op":"window.show"})"), R"({"id":1,"ok":null})");
  EXPECT_EQ(call(updater, R"({"id":2,"op":"window.set_focus","args":{"label":"main"}})"), R"({"id":2,"ok":null})");
  EXPECT_EQ(call(main, R"({"id":3,"op":"window.hide","args":{"label":"ghost"}})"),
            R"({"id":3,"err":"window `ghost` not found"})");
  // Listing windows asks the host without recording an action, so only the show and the focus are
  // recorded, giving two.
  EXPECT_EQ(call(main, R"({"id":4,"op":"window.get_all_windows"})"), R"({"id":4,"ok":["main","updater"]})");
  ASSERT_EQ(host.actions.size(), 2u);
  EXPECT_EQ(host.actions[0], std::make_pair(std::string("updater"), WindowAction::show));
  EXPECT_EQ(host.actions[1], std::make_pair(std::string("main"), WindowAction::focus));
}

TEST_F(Fixture, EventsReachEveryListeningPageOnly) {
  EXPECT_EQ(call(main, R"({"id":1,"op":"event.listen","args":{"event":"kembry://update-check-result"}})"),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(call(updater, R"({"id":2,"op":"event.emit","args":{"event":"kembry://update-check-result","payload":{"status":"latest"}}})"),
            R"({"id":2,"ok":null})");
  // Only main listened, so only main gets the event; updater emitted it but does not receive its
  // own event.
  EXPECT_EQ(main->posts(), std::vector<std::string>{R"({"event":"kembry://update-check-result","payload":{"status":"latest"}})"});
  EXPECT_TRUE(updater->posts().empty());
  // Core events from any thread take the same road.
  dispatcher->context().events->emit("kembry://update-check-result", ordered_json{{"status", "error"}});
  EXPECT_EQ(main->posts().size(), 2u);
  EXPECT_EQ(call(main, R"({"id":3,"op":"event.unlisten","args":{"event":"kembry://update-check-result"}})"),
            R"({"id":3,"ok":null})");
  // After the unlisten, main's count stays at 2.
  events->emit("kembry://update-check-result", nullptr);
  EXPECT_EQ(main->posts().size(), 2u);
  // Event names are validated when listening, and emit needs a string event, each with the
  // operation named in the error.
  EXPECT_EQ(call(main, R"({"id":4,"op":"event.listen","args":{"event":"bad name"}})"),
            R"({"id":4,"err":"invalid args for shell operation `event.listen`: `bad name` is not a valid event name"})");
  EXPECT_EQ(call(main, R"({"id":5,"op":"event.emit","args":{}})"),
            R"({"id":5,"err":"invalid args for shell operation `event.emit`: `event` must be a string"})");
}

TEST_F(Fixture, OpenerRestartAndUpdater) {
  // The opener decides: any URL, file scheme included, is handed to it, and its refusal text
  // becomes the error answer.
  EXPECT_EQ(call(main, R"({"id":1,"op":"opener.open_url","args":{"url":"https://example.com/"}})"), R"({"id":1,"ok":null})");
  open_result = std::unexpected("refused");
  EXPECT_EQ(call(main, R"({"id":2,"op":"opener.open_url","args":{"url":"file:///x"}})"), R"({"id":2,"err":"refused"})");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/", "file:///x"}));

  EXPECT_EQ(call(updater, R"({"id":3,"op":"process.restart"})"), R"({"id":3,"ok":null})");
  EXPECT_EQ(host.restarts, 1);

  EXPECT_EQ(call(updater, R"({"id":4,"op":"updater.check"})"), R"({"id":4,"ok":{"version":"0.2.0"}})");
  // The updater's error is the answer, and the two progress events were posted to the calling page
  // under id 5 before it.
  EXPECT_EQ(call(updater, R"({"id":5,"op":"updater.download_and_install"})"), R"({"id":5,"err":"签名校验失败"})");
  EXPECT_EQ(updater->posts(), (std::vector<std::string>{
                                  R"({"id":5,"progress":{"event":"Started","data":{"contentLength":10}}})",
                                  R"({"id":5,"progress":{"event":"Finished"}})"}));
}

namespace {

// Builds n copies of part, used for deep object nesting.
std::string repeated(std::size_t n, std::string_view part) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += part;
  return text;
}

// Wraps inner in depth brackets on each side, so nested(2) gives [[0]].
std::string nested(std::size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST_F(Fixture, HostileMessagesGetTheirRefusalAndTheBridgeKeepsAnswering) {
  const std::string not_json = "the message is not JSON: ";
  // Depth counts the message object as level 1 and args as level 2. In case 1 the prefix ends at
  // column 48, so the 127th bracket is level 129 and fails at column 48 + 127 = 175. In case 3
  // args opens at column 38; the 128th {"a": is level 129 and its brace sits at 38 + 127 × 5 + 1 =
  // 674.
  const std::string too_deep = not_json + "nesting deeper than 128 levels at line 1 column ";
  struct Case {
    std::string name;
    std::string message;
    std::string answer;
  };
  // The message object and args take two levels.
  const Case cases[] = {
      {"deep argument no command reads", R"({"id":1,"cmd":"get_auto_start","args":{"unused":)" + nested(100000) + "}}",
       R"({"id":1,"err":")" + too_deep + "175\"}"},
      {"deep argument at the limit", R"({"id":2,"cmd":"get_auto_start","args":{"unused":)" + nested(126) + "}}",
       R"({"id":2,"ok":true})"},
      {"deep object argument", R"({"id":3,"cmd":"get_auto_start","args":)" + repeated(5000, R"({"a":)") + "}}",
       R"({"id":3,"err":")" + too_deep + "674\"}"},
      {"deep event payload", R"({"id":4,"op":"event.emit","args":{"event":"kembry-x","payload":)" + nested(100000) + "}}",
       R"({"id":4,"err":")" + too_deep + "190\"}"},
      {"deep array as the whole message", nested(100000), ""},
      {"number beyond double range", R"({"id":5,"cmd":"get_auto_start","args":{"n":1e309}})",
       R"({"id":5,"err":")" + not_json + "number overflow parsing '1e309' at line 1 column 48\"}"},
      {"id after the unreadable part", R"({"cmd":"get_auto_start","args":{"n":-1e309},"id":6})",
       R"({"id":6,"err":")" + not_json + "number overflow parsing '-1e309' at line 1 column 42\"}"},
      {"id named with an escape", R"({"\u0069d":7,"cmd":"x","args":[1e999]})",
       R"({"id":7,"err":")" + not_json + "number overflow parsing '1e999' at line 1 column 36\"}"},
      {"no usable id", R"({"id":"8","cmd":"get_auto_start","args":{"n":1e309}})", ""},
      {"broken after the id", R"({"id":9,"cmd":"get_auto_start","args":{)", R"({"id":9,"err":")" + not_json +
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 40\"}"},
  };
  // Cases that expect success go through call because the dispatcher may answer later.
  for (const auto& c : cases) {
    if (c.answer.find("\"ok\"") != std::string::npos) {
      EXPECT_EQ(call(main, c.message), c.answer) << c.name;
      continue;
    }
    // A message that cannot be read is answered, if at all, before handle returns.
    std::vector<std::string> answers;
    bridge->handle(main, c.message, [&](std::string text) { answers.push_back(std::move(text)); });
    // An answer still carries the id when the id comes after the overflowing number or is spelled
    // with an escape. When there is no integer id, as with a string id or a bare array, no answer
    // is sent.
    EXPECT_EQ(answers, c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer}) << c.name;
  }
  // After all these failures the bridge still answers an ordinary call.
  EXPECT_EQ(call(main, R"({"id":10,"cmd":"get_auto_start"})"), R"({"id":10,"ok":true})");
}

TEST_F(Fixture, EventPayloadsUpToTheLimitReachListeners) {
  ASSERT_EQ(call(main, R"({"id":1,"op":"event.listen","args":{"event":"kembry-deep"}})"), R"({"id":1,"ok":null})");
  // The object and args take two levels, so 126 brackets reach exactly 128, and the payload is
  // posted to main unchanged.
  const std::string payload = nested(126);
  EXPECT_EQ(call(updater, R"({"id":2,"op":"event.emit","args":{"event":"kembry-deep","payload":)" + payload + "}}"),
            R"({"id":2,"ok":null})");
  EXPECT_EQ(main->posts(), std::vector<std::string>{R"({"event":"kembry-deep","payload":)" + payload + "}"});
}
