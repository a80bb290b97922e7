#pragma once
// Reply and event sinks that record what a command sent, for tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace kembry::test {

class RecordingReply final : public core::Reply {
 public:
  void ok(const ordered_json& value) override;
  void err(const std::string& text) override;
  // Waits for the reply; fails the test after `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool done();
  std::optional<ordered_json> value;
  std::optional<std::string> error;
  int replies = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class RecordingEvents final : public core::EventSink {
 public:
  void emit(std::string_view event, const ordered_json& payload) override;
  std::vector<std::pair<std::string, ordered_json>> snapshot();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, ordered_json>> events_;
};

}  // namespace kembry::test
