#include "runtime/health_wait.hpp"

#include <fmt/format.h>

#include <thread>

namespace kembry::runtime {

std::expected<void, std::string> wait_for_model_health(RunState& state, std::uint64_t start_id,
                                                       const HealthWaitPolicy& policy,
                                                       const std::function<bool()>& ready,
                                                       const HealthWaitTexts& texts) {
  for (int round = 0; round < policy.rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(policy.interval);
    {
      std::unique_lock lock(state.mutex);
      // A stop took the record away (perhaps another start has stored its own since).
      if (!state.slot || state.slot->start_id != start_id) return std::unexpected(texts.cancelled);
      auto ended = state.slot->process.try_wait();
      if (!ended) {
        lock.unlock();
        (void)stop_started_model(state, start_id);
        return std::unexpected(fmt::format("检查模型进程失败：{}", ended.error()));
      }
      if (*ended) {
        state.slot.reset();
        return std::unexpected(texts.exited);
      }
    }
    if (ready()) return {};
  }
  (void)stop_started_model(state, start_id);
  return std::unexpected(texts.timed_out);
}

}  // namespace kembry::runtime
