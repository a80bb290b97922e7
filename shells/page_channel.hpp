#pragma once
// The shells' side of the page bridge: one channel per page (a window's web view or a headless
// socket), the event hub that pushes events to every listening page, and the host operations
// on windows that each shell provides.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace kembry::shells {

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual const std::string& window_label() const = 0;
  // Sends one JSON message to the page. Any thread; a closed page drops it.
  virtual void post(std::string message) = 0;
};

// Events go to every page that listens to them, whichever thread emits.
class EventHub final : public core::EventSink {
 public:
  void attach(const std::shared_ptr<PageChannel>& channel);
  void detach(const PageChannel* channel);
  void listen(const PageChannel* channel, std::string event);
  void unlisten(const PageChannel* channel, std::string_view event);
  void emit(std::string_view event, const ordered_json& payload) override;
  std::vector<std::shared_ptr<PageChannel>> channels();

 private:
  struct Entry {
    std::weak_ptr<PageChannel> channel;
    std::set<std::string, std::less<>> events;
  };
  std::mutex mutex_;
  std::map<const PageChannel*, Entry> entries_;
};

// Event names: 1 to 256 of A-Z a-z 0-9 - _ . / : ("kembry://check-updates").
bool valid_event_name(std::string_view name);

enum class WindowAction { show, hide, focus };

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::expected<void, std::string> window_action(std::string_view label, WindowAction action) = 0;
  // Ends the event loop; start-up then stops the model server and executes the program anew.
  virtual void request_restart() = 0;
};

}  // namespace kembry::shells
