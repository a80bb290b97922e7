#pragma once
// The wait between launching a model server and its first healthy answer, shared by the starts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "runtime/run_state.hpp"

namespace kembry::runtime {

// Production values; tests shrink them so a time-out takes milliseconds.
struct HealthWaitPolicy {
  int rounds = 1200;
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds request_timeout{2000};
};

struct HealthWaitTexts {
  std::string cancelled;  // the slot no longer holds this start's record
  std::string exited;     // the server ended while loading
  std::string timed_out;  // every round passed without readiness
  std::string exit_query_failed = "检查模型进程失败：{}";  // {} is the cause
};

// One health check: true when ready, false to keep waiting, an error to end the wait with that
// text (the start's server is then stopped).
using HealthCheck = std::function<std::expected<bool, std::string>()>;

// Up to `rounds` checks, `interval` apart, the first one at once. Each check looks at the slot
// under the lock (no record of this start: cancelled; its process ended: the record is dropped,
// exited) and then, without the lock, asks `ready` (one health request). After the last round
// the start's server is stopped. When the exit query fails the server is stopped as well and the
// error is "检查模型进程失败：{}".
std::expected<void, std::string> wait_for_model_health(RunState& state, std::uint64_t start_id,
                                                       const HealthWaitPolicy& policy,
                                                       const std::function<bool()>& ready,
                                                       const HealthWaitTexts& texts);

// The same wait with a check that can also fail the start.
std::expected<void, std::string> wait_for_model_health_checked(RunState& state, std::uint64_t start_id,
                                                               const HealthWaitPolicy& policy,
                                                               const HealthCheck& check,
                                                               const HealthWaitTexts& texts);

}  // namespace kembry::runtime
