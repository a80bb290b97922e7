/*
 * Routes named events from any thread to pages. Each attached channel has an entry holding the
 * event names it listens to, and emit sends one JSON message to every live listener. Entries hold
 * weak references, so the hub never keeps a page alive, and detach removes an entry by the
 * channel's address.
 */
#include <algorithm>

#include "shells/page_channel.hpp"

namespace kembry::shells {

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':';
  });
}

void EventHub::attach(const std::shared_ptr<PageChannel>& channel) {
  std::lock_guard lock(mutex_);
  // Attaching again keeps the listened events and replaces only the channel reference.
  entries_[channel.get()].channel = channel;
}

void EventHub::detach(const PageChannel* channel) {
  std::lock_guard lock(mutex_);
  entries_.erase(channel);
}

void EventHub::listen(const PageChannel* channel, std::string event) {
  std::lock_guard lock(mutex_);
  // A channel not attached, or already detached, is ignored; a repeated name collapses in the set.
  if (auto it = entries_.find(channel); it != entries_.end()) it->second.events.insert(std::move(event));
}

void EventHub::unlisten(const PageChannel* channel, std::string_view event) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(channel); it != entries_.end()) {
    if (auto e = it->second.events.find(event); e != it->second.events.end()) it->second.events.erase(e);
  }
}

void EventHub::emit(std::string_view event, const ordered_json& payload) {
  std::vector<std::shared_ptr<PageChannel>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) {
      // An entry whose page is gone is skipped here but stays until detached.
      if (!entry.events.contains(event)) continue;
      if (auto channel = entry.channel.lock()) targets.push_back(std::move(channel));
    }
  }
  if (targets.empty()) return;
  ordered_json message;
  // Built once for all targets, with "event" before "payload" since ordered_json keeps insertion
  // order.
  message["event"] = event;
  message["payload"] = payload;
  std::string text = to_compact_json(message);
  // Posted outside the lock: a channel may call back into the hub.
  for (auto& channel : targets) channel->post(text);
}

std::vector<std::shared_ptr<PageChannel>> EventHub::channels() {
  std::vector<std::shared_ptr<PageChannel>> out;
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (auto channel = entry.channel.lock()) out.push_back(std::move(channel));
  }
  return out;
}

}  // namespace kembry::shells
