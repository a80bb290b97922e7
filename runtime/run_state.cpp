#include "runtime/run_state.hpp"

#include <fmt/format.h>

namespace kembry::runtime {

std::expected<void, std::string> stop_running_model(RunState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) return {};
  RunningModel record = std::move(*state.slot);
  state.slot.reset();
  auto ended = record.process.try_wait();
  if (!ended) return std::unexpected(fmt::format("检查模型进程状态失败：{}", ended.error()));
  // The group is killed even when its leader has ended: a server's own children must not
  // outlive it.
  auto killed = record.process.kill_group();
  if (!killed && !*ended) return std::unexpected(fmt::format("停止模型服务失败：{}", killed.error()));
  if (!*ended) {
    auto waited = record.process.wait_for(std::chrono::seconds(10));
    if (!waited) return std::unexpected(fmt::format("停止模型服务失败：{}", waited.error()));
    if (!*waited) return std::unexpected("停止模型服务失败：进程未在 10 秒内结束");
  }
  return {};
}

}  // namespace kembry::runtime
