#pragma once
// The one running model server. Only the model runtime puts a record in the slot or takes it
// out; the application's exit path stops it through stop_running_model.
//
// Locking rule: RunState::mutex is held only for short checks and updates of the slot, never
// across a health request or a pause. stop_running_model alone keeps it while the server ends
// (bounded by kStopWaitLimit). No other lock is taken while it is held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "runtime/server_record.hpp"

namespace kembry::runtime {

// How long a stop waits for a killed server to be reaped before it reports a failure.
inline constexpr std::chrono::seconds kStopWaitLimit{10};

struct RunningModel {
  platform::ChildProcess process;
  std::string engine;  // "llama.cpp" or "transformers"
  std::string model_name;
  std::optional<std::string> alias;  // never reported
  std::string quantization_name;
  std::string url;  // "http://127.0.0.1:{port}"
  std::string log_path;
  std::uint32_t pid = 0;
  std::uint64_t start_id = 0;  // the start that stored it; 0 for a record stored by other means
  ServerRecordFile record_file;  // removed with the record
};

// A start between its running check and storing its record. While one exists no other start
// passes the running check, so two starts at once never leave a server without a record.
struct StartReservation {
  std::uint64_t start_id = 0;
  std::string model_name;
  bool cancelled = false;  // a stop came first: the start must end what it launched
};

struct RunState {
  std::mutex mutex;
  std::optional<RunningModel> slot;
  std::optional<StartReservation> reservation;
  std::uint64_t last_start_id = 0;
  std::condition_variable reservation_released;
  // Where a stored server is recorded for a later process (see server_record.hpp); empty: not
  // recorded.
  std::filesystem::path record_folder;
};

// The reply that describes the running server: engine, pid, model_name, quantization_name,
// url, log_path, running (always true), in that order. The alias is not part of it.
ordered_json running_model_info(const RunningModel& record);

// The record's process is only released when a record is dropped; this is the one routine that
// ends a server. It takes the record out and, when its server still runs, kills the server's
// whole process group and waits until it is reaped. When the check or the kill fails, or the
// server outlives kStopWaitLimit, the record goes back into the slot so a later stop (or the
// exit hook) can still reach it. With no record but a start about to store one, the start is
// cancelled and the stop waits (at most kStopWaitLimit) until that start has ended its server.
// Errors: "检查模型进程状态失败：{}", "停止模型服务失败：{}".
std::expected<void, std::string> stop_running_model(RunState& state);

// Held by a start command from its running check until its record is in the slot; released
// (and a stop waiting for it woken) when it goes out of scope.
class StartTicket {
 public:
  // The running check. A record whose server has ended is dropped; a live one, or another start
  // holding the slot, refuses with "已有模型正在运行：{}。请先停止当前模型。" naming its model.
  // A failed exit query: "检查现有模型进程失败：{}".
  static std::expected<StartTicket, std::string> reserve(RunState& state, std::string model_name);

  StartTicket(StartTicket&& other) noexcept;
  StartTicket(const StartTicket&) = delete;
  StartTicket& operator=(const StartTicket&) = delete;
  StartTicket& operator=(StartTicket&&) = delete;
  ~StartTicket();

  std::uint64_t start_id() const { return start_id_; }

  // Puts the record (with this start's id) into the slot. When a stop has cancelled this start
  // in the meantime, the record's server is killed and reaped instead and the call fails with
  // `cancelled_text`.
  std::expected<void, std::string> store(RunningModel record, const std::string& cancelled_text);

 private:
  StartTicket(RunState& state, std::uint64_t start_id) : state_(&state), start_id_(start_id) {}
  RunState* state_;
  std::uint64_t start_id_;
};

// Writes the record file of `record`'s server into `folder` (used when storing a record).
void record_server(const std::filesystem::path& folder, RunningModel& record);

// Stops the slot's record only when the given start stored it; otherwise does nothing.
std::expected<void, std::string> stop_started_model(RunState& state, std::uint64_t start_id);

// The running server's info, or null. A record whose process has ended is dropped.
// Error: "读取运行状态失败：{}" (the record stays).
std::expected<ordered_json, std::string> get_running_model(RunState& state);

}  // namespace kembry::runtime
