/*
 * Records a command's reply and events under a mutex, so a test thread can read what worker
 * threads write. wait and done both test replies > 0, so a reply given before wait is called is
 * still seen.
 */
#include "tests/support/recording.hpp"

namespace kembry::test {

void RecordingReply::ok(const ordered_json& v) {
  std::lock_guard lock(mutex_);
  value = v;
  ++replies;
  cv_.notify_all();
}

void RecordingReply::err(const std::string& text) {
  std::lock_guard lock(mutex_);
  error = text;
  ++replies;
  cv_.notify_all();
}

bool RecordingReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return replies > 0; });
}

bool RecordingReply::done() {
  std::lock_guard lock(mutex_);
  return replies > 0;
}

void RecordingEvents::emit(std::string_view event, const ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

// Returns a copy, read later without the lock.
std::vector<std::pair<std::string, ordered_json>> RecordingEvents::snapshot() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace kembry::test
