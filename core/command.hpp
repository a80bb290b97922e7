#pragma once
// What a command body sees: its decoded arguments, the shared states and services, and one
// reply. Bodies return a JSON value or a user error text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"

namespace kembry::runtime {
struct RunState;
}
namespace kembry::models {
struct DownloadControlState;
}
namespace kembry::platform {
class Dialogs;
}

namespace kembry::core {

struct Endpoints;

enum class ArgKind {
  text,
  optional_text,
  boolean,
  u16,
  u32,
  optional_u64,
  texts,
  optional_texts,
  json_value,
  json_array,
  optional_json_array,
  special_install_assets,
  run_state,
  download_controls,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class Runs { main, task, pool };

// One-shot reply. Implementations must be safe to call from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(const ordered_json& value) = 0;
  virtual void err(const std::string& text) = 0;
};

// Events go to every window. Implementations must be safe to call from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;
};

// The application's shared states and services; the same for every call.
struct CommandContext {
  std::shared_ptr<runtime::RunState> run_state;
  std::shared_ptr<models::DownloadControlState> downloads;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<const Endpoints> endpoints;
  std::shared_ptr<platform::Dialogs> dialogs;
};

// Decoded arguments, read by key. Every accessor is valid only for a key that the command's
// table row declares with that kind; the dispatcher has checked the value before the body runs.
class Args {
 public:
  explicit Args(json object) : object_(std::move(object)) {}
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  const json& value(std::string_view key) const;  // JSON value, JSON array, special assets
  const json* optional_value(std::string_view key) const;  // nullptr when missing or null
  const json& raw() const { return object_; }
  // What the command's queue hook made when the call was queued (see BodyRegistry::on_queue).
  const std::shared_ptr<void>& ticket() const { return ticket_; }
  void set_ticket(std::shared_ptr<void> ticket) { ticket_ = std::move(ticket); }

 private:
  const json* find(std::string_view key) const;
  json object_;
  std::shared_ptr<void> ticket_;
};

using CommandResult = std::expected<ordered_json, std::string>;
using CommandBody = std::function<CommandResult(CommandContext& ctx, const Args& args)>;
// Answers a queued call while it still waits for a worker, which then never runs its body.
// False, and nothing sent, once a worker has taken the call or it was answered. Any thread.
using AnswerWaiting = std::function<bool(const CommandResult& result)>;
// Runs on the caller's thread when a task or pool call is queued, before it waits for a worker,
// with the arguments as sent (not yet checked). What it returns goes to the body as
// Args::ticket() and is dropped with the call, answered or refused.
using QueueHook = std::function<std::shared_ptr<void>(CommandContext& ctx, const json& raw_args, AnswerWaiting answer)>;

// Binds command names to bodies; each subsystem registers its own.
class BodyRegistry {
 public:
  void bind(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;
  void on_queue(std::string_view name, QueueHook hook);
  const QueueHook* queue_hook(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, CommandBody>> bodies_;
  std::vector<std::pair<std::string, QueueHook>> hooks_;
};

}  // namespace kembry::core
