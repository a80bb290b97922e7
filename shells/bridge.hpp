#pragma once
// Routes the page's calls: commands to the dispatcher, shell operations (events, windows,
// updater, restart, opener) through the permission table of the configuration.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"
#include "core/elastic_pool.hpp"
#include "frontend/build_context.hpp"
#include "platform/dialogs.hpp"
#include "shells/page_channel.hpp"
#include "updater/updater.hpp"

namespace kembry::shells {

struct BridgeCall {
  std::int64_t id = 0;
  std::string command;    // set for a command call
  std::string operation;  // set for a shell operation ("window.show")
  json args;              // an object
};

// {id, cmd|op, args}; args absent or null reads as {}.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

std::string reply_ok_text(std::int64_t id, const ordered_json& value);
std::string reply_err_text(std::int64_t id, std::string_view error);

// Operations only test builds add (a report channel, core events on demand).
struct BridgeTestHooks {
  std::function<void(const json&)> report;  // "test.report"
  bool core_events = false;                 // "test.core_event": the core emits {event, payload}
  std::shared_ptr<platform::Dialogs> dialogs;         // "test.pick_folder" {title}: the command's picker
};

class Bridge {
 public:
  using OpenUrl = std::function<std::expected<void, std::string>(std::string_view)>;
  // Receives the finished {id, ok|err} text once, from any thread.
  using Answer = std::function<void(std::string)>;

  Bridge(core::Dispatcher& dispatcher, EventHub& events, ShellHost& host, frontend::ShellPermissions permissions,
         std::shared_ptr<updater::Updater> updater, OpenUrl opener);

  // One message from the page on `channel`. The answer goes to `answer`, or to the channel
  // when it is empty; progress always goes to the channel. A message without a usable id gets
  // no answer.
  void handle(const std::shared_ptr<PageChannel>& channel, std::string_view text, Answer answer = {});

  void set_test_hooks(BridgeTestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  void operation(const std::shared_ptr<PageChannel>& channel, const BridgeCall& call, Answer answer);

  core::Dispatcher& dispatcher_;
  EventHub& events_;
  ShellHost& host_;
  frontend::ShellPermissions permissions_;
  std::shared_ptr<updater::Updater> updater_;
  OpenUrl opener_;
  BridgeTestHooks hooks_;
  core::ElasticPool pool_;  // updater calls block for a whole download
};

}  // namespace kembry::shells
