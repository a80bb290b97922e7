#include "runtime/run_state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace kembry::runtime {
namespace {

// Ends the slot's server; the record leaves the slot only when that succeeded, so a failed
// stop never leaves a live server that nothing can reach any more.
std::expected<void, std::string> end_slot_record(std::optional<RunningModel>& slot) {
  RunningModel& record = *slot;
  // A server that ended by itself is reaped here, and what is left of its group (a launcher's
  // real server, a server's own children) is killed before that, while the number is ours.
  auto ended = record.process.try_wait();
  if (!ended) return std::unexpected(fmt::format("检查模型进程状态失败：{}", ended.error()));
  if (!*ended) {
    auto killed = record.process.kill_group();
    if (!killed) return std::unexpected(fmt::format("停止模型服务失败：{}", killed.error()));
    // Bounded: the mutex is held meanwhile, and status polls and the exit path wait on it.
    auto waited = record.process.wait_for(kStopWaitLimit);
    if (waited && !*waited) {
      return std::unexpected(fmt::format("停止模型服务失败：进程在 {} 秒内没有结束", kStopWaitLimit.count()));
    }
  }
  slot.reset();
  return {};
}

void kill_and_reap(platform::ChildProcess& process) {
  (void)process.kill_group();
  (void)process.wait_for(kStopWaitLimit);
}

}  // namespace

void record_server(const std::filesystem::path& folder, RunningModel& record) {
  // The port is the address's; a record that cannot be written only loses the later clean-up.
  auto colon = record.url.rfind(':');
  unsigned port = 0;
  if (colon != std::string::npos) {
    auto text = std::string_view(record.url).substr(colon + 1);
    std::from_chars(text.data(), text.data() + text.size(), port);
  }
  if (port == 0 || port > 0xffff || record.process.pid() <= 0) return;
  if (auto file = ServerRecordFile::write(folder, static_cast<std::uint32_t>(record.process.pid()),
                                          static_cast<std::uint16_t>(port))) {
    record.record_file = std::move(*file);
  }
}

ordered_json running_model_info(const RunningModel& record) {
  ordered_json info;
  info["engine"] = record.engine;
  info["pid"] = record.pid;
  info["model_name"] = record.model_name;
  info["quantization_name"] = record.quantization_name;
  info["url"] = record.url;
  info["log_path"] = record.log_path;
  info["running"] = true;
  return info;
}

std::expected<void, std::string> stop_running_model(RunState& state) {
  std::unique_lock lock(state.mutex);
  if (state.slot) return end_slot_record(state.slot);
  if (state.reservation) {
    // A start is about to store a server: cancel it and let it end that server itself.
    state.reservation->cancelled = true;
    const auto start_id = state.reservation->start_id;
    state.reservation_released.wait_for(lock, kStopWaitLimit, [&] {
      return !state.reservation || state.reservation->start_id != start_id;
    });
  }
  return {};
}

std::expected<void, std::string> stop_started_model(RunState& state, std::uint64_t start_id) {
  std::lock_guard lock(state.mutex);
  if (!state.slot || state.slot->start_id != start_id) return {};
  return end_slot_record(state.slot);
}

std::expected<ordered_json, std::string> get_running_model(RunState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) return ordered_json(nullptr);
  auto ended = state.slot->process.try_wait();
  if (!ended) return std::unexpected(fmt::format("读取运行状态失败：{}", ended.error()));
  if (*ended) {
    state.slot.reset();
    return ordered_json(nullptr);
  }
  return running_model_info(*state.slot);
}

std::expected<StartTicket, std::string> StartTicket::reserve(RunState& state, std::string model_name) {
  std::lock_guard lock(state.mutex);
  if (state.slot) {
    auto ended = state.slot->process.try_wait();
    if (!ended) return std::unexpected(fmt::format("检查现有模型进程失败：{}", ended.error()));
    if (!*ended) return std::unexpected(fmt::format("已有模型正在运行：{}。请先停止当前模型。", state.slot->model_name));
    state.slot.reset();
  }
  if (state.reservation) {
    return std::unexpected(fmt::format("已有模型正在运行：{}。请先停止当前模型。", state.reservation->model_name));
  }
  const auto start_id = ++state.last_start_id;
  state.reservation = StartReservation{start_id, std::move(model_name), false};
  return StartTicket(state, start_id);
}

StartTicket::StartTicket(StartTicket&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), start_id_(other.start_id_) {}

StartTicket::~StartTicket() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reservation || state_->reservation->start_id != start_id_) return;
    state_->reservation.reset();
  }
  state_->reservation_released.notify_all();
}

std::expected<void, std::string> StartTicket::store(RunningModel record, const std::string& cancelled_text) {
  record.start_id = start_id_;
  std::unique_lock lock(state_->mutex);
  if (!state_->reservation || state_->reservation->start_id != start_id_ || state_->reservation->cancelled) {
    lock.unlock();
    // Ended before the reservation is released, so a stop waiting for it finds the server gone.
    kill_and_reap(record.process);
    return std::unexpected(cancelled_text);
  }
  if (!state_->record_folder.empty()) record_server(state_->record_folder, record);
  state_->slot = std::move(record);
  state_->reservation.reset();
  lock.unlock();
  state_->reservation_released.notify_all();
  return {};
}

}  // namespace kembry::runtime
