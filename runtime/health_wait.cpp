/*
 * Polls a freshly started model server until a health check passes, the start is replaced or
 * stopped, the process exits, a check fails, or the rounds run out. Cancellation and self-exit end
 * the wait without calling stop_started_model; every other failure stops the started server.
 */
#include "runtime/health_wait.hpp"

#include <fmt/format.h>

#include <thread>

namespace kembry::runtime {

std::expected<void, std::string> wait_for_model_health(RunState& state, std::uint64_t start_id,
                                                       const HealthWaitPolicy& policy,
                                                       const std::function<bool()>& ready,
                                                       const HealthWaitTexts& texts) {
  // Wraps the plain bool check so that it can never fail the start.
  return wait_for_model_health_checked(
      state, start_id, policy, [&ready]() -> std::expected<bool, std::string> { return ready(); }, texts);
}

std::expected<void, std::string> wait_for_model_health_checked(RunState& state, std::uint64_t start_id,
                                                               const HealthWaitPolicy& policy,
                                                               const HealthCheck& check,
                                                               const HealthWaitTexts& texts) {
  for (int round = 0; round < policy.rounds; ++round) {
    // The first check runs at once. With the defaults the last check begins about 1199 × 500 ms,
    // near ten minutes, after the first, plus the time the checks take.
    if (round > 0) std::this_thread::sleep_for(policy.interval);
    {
      std::unique_lock lock(state.mutex);
      // A stop took the record away (perhaps another start has stored its own since).
      if (!state.slot || state.slot->start_id != start_id) return std::unexpected(texts.cancelled);
      auto ended = state.slot->process.try_wait();
      if (!ended) {
        // The lock is released before stop_started_model is called.
        lock.unlock();
        (void)stop_started_model(state, start_id);
        return std::unexpected(fmt::format(fmt::runtime(texts.exit_query_failed), ended.error()));
      }
      if (*ended) {
        // The record is dropped under the lock, so an exited server needs no stop.
        state.slot.reset();
        return std::unexpected(texts.exited);
      }
    }
    // The check runs without the lock, so a slow health request does not hold state.mutex. A stop
    // made meanwhile is seen at the next round.
    auto ready = check();
    if (!ready) {
      (void)stop_started_model(state, start_id);
      return std::unexpected(ready.error());
    }
    if (*ready) return {};
  }
  (void)stop_started_model(state, start_id);
  return std::unexpected(texts.timed_out);
}

}  // namespace kembry::runtime
