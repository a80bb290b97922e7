/*
 * Routes JSON messages from a page either to the core dispatcher ("cmd") or to shell operations
 * ("op"), and answers each one with a compact {"id", "ok"|"err"} text. parse_bridge_call checks
 * the message's shape. When that fails, salvage_id scans the raw text for a top-level integer id
 * so the refusal can still be answered. Shell operations are allowed per window label through the
 * permission table, except "test." operations, which depend on their hooks instead. The updater
 * and test picker work runs on pool_ and answers from the worker thread, or through refuse_with
 * when the pool turns the job away.
 */
#include "shells/bridge.hpp"

#include <charconv>
#include <fmt/format.h>
#include <optional>

namespace kembry::shells {
using updater::Updater;

namespace {

// Hands the dispatcher's reply to the page as {id, ok|err}.
class AnswerReply final : public core::Reply {
 public:
  // The dispatcher calls ok or err on this reply, possibly later; each call hands one finished
  // reply text to the stored answer.
  AnswerReply(std::int64_t id, Bridge::Answer answer) : id_(id), answer_(std::move(answer)) {}
  void ok(const ordered_json& value) override { answer_(reply_ok_text(id_, value)); }
  void err(const std::string& text) override { answer_(reply_err_text(id_, text)); }

 private:
  std::int64_t id_;
  Bridge::Answer answer_;
};

// A missing key and a non-string value give the same error.
std::expected<std::string, std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string whose opening quote is at `at`, or npos when it does not end.
std::size_t skip_string(std::string_view text, std::size_t at) {
  // A backslash skips the next character, so an escaped quote does not end the string. For the
  // text "a\"b" starting at 0, the quote at 3 is skipped and the one at 5 ends it, returning 6.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Index just past the value that starts at `at`: a string, a whole array or object (brackets
// counted, not recursed), or a bare token.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return skip_string(text, at);
  // A bare token stops at a comma, closing bracket or whitespace, or at the end of the text. When
  // `at` already sits on such a character, the token is empty.
  if (text[at] != '[' && text[at] != '{') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  // Both bracket kinds share one depth count and pairs are not matched. Strings are skipped whole,
  // so brackets inside them are not counted. The decrement cancels the loop's increment.
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The integer "id" member of a message the JSON reader refused (too deep, a number out of range,
// broken further on), so that the refusal still reaches its caller. Reads the top-level members
// only, up to the first place where the text stops making sense.
std::optional<std::int64_t> salvage_id(std::string_view text) {
  // Stays empty until an id member has been read; every stop below returns what has been found so
  // far.
  std::optional<std::int64_t> id;
  std::size_t i = 0;
  auto skip_spaces = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_spaces();
  if (i >= text.size() || text[i] != '{') return id;
  ++i;
  for (;;) {
    skip_spaces();
    if (i >= text.size() || text[i] != '"') return id;
    std::size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) return id;
    std::string_view key_text = text.substr(i, key_end - i);
    // The common spelling is compared directly. A key holding escapes is decoded by the JSON
    // reader, so an escaped spelling of id also matches.
    bool is_id = key_text == "\"id\"";
    if (!is_id && key_text.find('\\') != std::string_view::npos) {
      try {
        is_id = read_json(key_text) == "id";
      } catch (const json::exception&) {
        return id;
      }
    }
    i = key_end;
    skip_spaces();
    if (i >= text.size() || text[i] != ':') return id;
    ++i;
    skip_spaces();
    std::size_t value_end = skip_value(text, i);
    if (value_end == std::string_view::npos) return id;
    // Only a whole integer token counts. "7" gives 7, while "7.5" or "\"7\"" reset the id. With
    // repeated id keys, the last one decides.
    if (is_id) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + value_end, n);
      if (ec == std::errc() && end == text.data() + value_end) {
        id = n;
      } else {
        id.reset();
      }
    }
    i = value_end;
    skip_spaces();
    // A closing brace, or anything other than a comma, ends the scan. An id that appears after the
    // point where the text breaks is never reached.
    if (i >= text.size() || text[i] != ',') return id;
    ++i;
  }
}

// A shell operation that could not get a worker is answered with the cause.
std::function<void(const std::string&)> refuse_with(std::int64_t id, Bridge::Answer answer) {
  // The answer is moved into the callback, so the pool's refusal can answer from wherever it runs.
  return [id, answer = std::move(answer)](const std::string& cause) {
    answer(reply_err_text(id, fmt::format("the shell operation could not run: {}", cause)));
  };
}

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  json message;
  try {
    message = read_json(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the message is not JSON: {}", json_error_text(e)));
  }
  if (!message.is_object()) return std::unexpected("the message is not a JSON object");
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::unexpected("the message has no integer id");
  BridgeCall call;
  call.id = id->get<std::int64_t>();
  auto cmd = message.find("cmd");
  auto op = message.find("op");
  // Both keys present, or both absent, are refused alike.
  if ((cmd == message.end()) == (op == message.end())) {
    return std::unexpected("the message must name either a command (cmd) or a shell operation (op)");
  }
  if (cmd != message.end()) {
    if (!cmd->is_string()) return std::unexpected("cmd must be a string");
    call.command = cmd->get<std::string>();
  } else {
    if (!op->is_string()) return std::unexpected("op must be a string");
    call.operation = op->get<std::string>();
  }
  auto args = message.find("args");
  // A missing or null args becomes an empty object. Any other value is kept as given, even when it
  // is not an object.
  call.args = (args == message.end() || args->is_null()) ? json::object() : *args;
  return call;
}

// ordered_json keeps "id" before "ok" in the text.
std::string reply_ok_text(std::int64_t id, const ordered_json& value) {
  ordered_json message;
  message["id"] = id;
  message["ok"] = value;
  return to_compact_json(message);
}

std::string reply_err_text(std::int64_t id, std::string_view error) {
  ordered_json message;
  message["id"] = id;
  message["err"] = error;
  return to_compact_json(message);
}

Bridge::Bridge(core::Dispatcher& dispatcher, EventHub& events, ShellHost& host, frontend::ShellPermissions permissions,
               std::shared_ptr<Updater> updater, OpenUrl opener)
    : dispatcher_(dispatcher),
      events_(events),
      host_(host),
      permissions_(std::move(permissions)),
      updater_(std::move(updater)),
      opener_(std::move(opener)) {}

void Bridge::handle(const std::shared_ptr<PageChannel>& channel, std::string_view text, Answer answer) {
  // The default posts to the page through a copy of the channel pointer, which keeps the channel
  // alive while the answer is pending.
  if (!answer) answer = [channel](std::string message) { channel->post(std::move(message)); };
  auto call = parse_bridge_call(text);
  if (!call) {
    // Without an id there is nobody to answer; a page never sends such a message.
    if (auto id = salvage_id(text)) answer(reply_err_text(*id, call.error()));
    return;
  }
  // Anything that is not a non-empty op goes to the dispatcher. A message with "op":"" therefore
  // arrives there with an empty command and is answered as an unknown command.
  if (!call->command.empty() || call->operation.empty()) {
    auto reply = std::make_shared<AnswerReply>(call->id, answer);
    if (!dispatcher_.invoke(call->command, call->args, reply)) {
      reply->err(core::Dispatcher::unknown_command_text(call->command));
    }
    return;
  }
  operation(channel, *call, std::move(answer));
}

void Bridge::operation(const std::shared_ptr<PageChannel>& channel, const BridgeCall& call, Answer answer) {
  const std::string& op = call.operation;
  const std::string& label = channel->window_label();
  // These capture by reference, so they are used only on this thread. The worker jobs below
  // capture their own copies of answer and id.
  auto fail = [&](std::string text) { answer(reply_err_text(call.id, text)); };
  auto done = [&](const ordered_json& value = nullptr) { answer(reply_ok_text(call.id, value)); };
  auto bad_args = [&](const std::string& why) { fail(fmt::format("invalid args for shell operation `{}`: {}", op, why)); };

  // Test operations return before the permission check. Each one needs its hook set; otherwise it
  // is answered as unknown.
  if (op.starts_with("test.")) {
    if (op == "test.report" && hooks_.report) {
      hooks_.report(call.args);
      return done();
    }
    if (op == "test.core_event" && hooks_.core_events && call.args.is_object()) {
      // Emitted from a worker thread, the way command bodies send their progress.
      auto events = dispatcher_.context().events;
      json args = call.args;
      // The job only emits the event. The reply below is sent right after submitting, so it can
      // arrive before the event.
      pool_.submit({.run = [events, args] {
                      events->emit(args.value("event", std::string()), ordered_json(args.value("payload", json())));
                    },
                    .refuse = [](const std::string&) {},  // already answered; a test sees the event missing
                    .kind = op});
      return done();
    }
    if (op == "test.pick_folder" && hooks_.dialogs) {
      // From a worker thread, the way a command body shows its picker.
      pool_.submit({.run = [dialogs = hooks_.dialogs, args = call.args, id = call.id, answer] {
                      auto chosen = dialogs->pick_folder(args.value("title", std::string()));
                      if (!chosen) return answer(reply_err_text(id, chosen.error()));
                      // pick_folder yields an optional path. A cancelled picker gives an empty
                      // one, which is answered as ok with null.
                      answer(reply_ok_text(id, *chosen ? ordered_json((*chosen)->string()) : ordered_json()));
                    },
                    .refuse = refuse_with(call.id, answer),
                    .kind = op});
      return;
    }
    return fail(fmt::format("unknown shell operation `{}`", op));
  }
  // The check uses the calling window's label, so the same operation can be allowed in one window
  // and refused in another.
  if (!permissions_.allows(label, op)) {
    // Unknown names and names outside the table are refused alike.
    return fail(fmt::format("shell operation `{}` is not allowed in window `{}`", op, label));
  }
  // Args that are not an object are read as an empty object, so their required keys are then
  // reported as missing.
  const json& args = call.args.is_object() ? call.args : json::object();

  if (op == "event.listen" || op == "event.unlisten" || op == "event.emit") {
    auto event = text_arg(args, "event");
    if (!event) return bad_args(event.error());
    if (!valid_event_name(*event)) return bad_args(fmt::format("`{}` is not a valid event name", *event));
    if (op == "event.listen") {
      // Listeners are keyed by the raw channel pointer together with the event name.
      events_.listen(channel.get(), *event);
    } else if (op == "event.unlisten") {
      events_.unlisten(channel.get(), *event);
    } else {
      auto payload = args.find("payload");
      // A missing payload is emitted as null.
      events_.emit(*event, payload == args.end() ? ordered_json() : ordered_json(*payload));
    }
    return done();
  }
  if (op == "window.get_all_windows") {
    ordered_json labels = ordered_json::array();
    for (auto& l : host_.window_labels()) labels.push_back(l);
    return done(labels);
  }
  if (op == "window.show" || op == "window.hide" || op == "window.set_focus") {
    // The target defaults to the calling window; a null label counts as absent.
    std::string target = label;
    if (auto it = args.find("label"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return bad_args("`label` must be a string");
      target = it->get<std::string>();
    }
    auto labels = host_.window_labels();
    // An unknown label is refused here, before the host is asked to act on it.
    if (std::find(labels.begin(), labels.end(), target) == labels.end()) {
      return fail(fmt::format("window `{}` not found", target));
    }
    WindowAction action = op == "window.show"   ? WindowAction::show
                          : op == "window.hide" ? WindowAction::hide
                                                : WindowAction::focus;
    auto result = host_.window_action(target, action);
    if (!result) return fail(result.error());
    return done();
  }
  if (op == "opener.open_url") {
    auto url = text_arg(args, "url");
    if (!url) return bad_args(url.error());
    auto opened = opener_(*url);
    if (!opened) return fail(opened.error());
    return done();
  }
  if (op == "process.restart") {
    // The reply is sent before the restart is requested, so the page receives it.
    done();
    host_.request_restart();
    return;
  }
  if (op == "updater.check") {
    // The updater shared_ptr is copied into the job, which keeps the updater alive until the check
    // finishes on the worker.
    pool_.submit({.run = [updater = updater_, id = call.id, answer] {
                    auto result = updater->check();
                    answer(result ? reply_ok_text(id, *result) : reply_err_text(id, result.error()));
                  },
                  .refuse = refuse_with(call.id, answer),
                  .kind = op});
    return;
  }
  if (op == "updater.download_and_install") {
    pool_.submit({.run = [updater = updater_, id = call.id, answer, channel] {
                    // Progress messages go straight to the channel as {"id","progress"}, even when
                    // a custom answer was given. Only the final reply goes through answer.
                    auto result = updater->download_and_install([&](const ordered_json& event) {
                      ordered_json message;
                      message["id"] = id;
                      message["progress"] = event;
                      channel->post(to_compact_json(message));
                    });
                    answer(result ? reply_ok_text(id, nullptr) : reply_err_text(id, result.error()));
                  },
                  .refuse = refuse_with(call.id, answer),
                  .kind = op});
    return;
  }
  // Reached by any allowed operation name that none of the branches above handles.
  fail(fmt::format("unknown shell operation `{}`", op));
}

}  // namespace kembry::shells
