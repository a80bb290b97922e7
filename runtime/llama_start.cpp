/*
 * Checks a llama-server start request, launches the server and stores it in the shared RunState
 * before waiting for it to become healthy. start_llama_model runs the argument, port, executable
 * and model-file checks first, reserves the run slot through a StartTicket, probes the port,
 * empties the run log and spawns the canonical executable. The record goes into the slot through
 * the ticket before the health wait, so a concurrent stop can reach the server while it loads.
 * wait_for_model_health then polls /health until it answers 2xx.
 */
#include "runtime/llama_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "models/resource_layout.hpp"
#include "platform/loopback_http.hpp"
#include "platform/port_probe.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "runtime/llama_args.hpp"
#include "runtime/llama_environment.hpp"

namespace kembry::runtime {
namespace {

namespace fs = std::filesystem;

// An optional field counts as given only when it holds text that is not empty after Unicode
// trimming, so a value of only spaces is treated like an absent one.
bool present(const std::optional<std::string>& value) {
  return value && !text::trim_unicode(*value).empty();
}

// A resource the server must read: found through the model store, and an existing regular file.
std::expected<fs::path, std::string> model_file(const LlamaStartRequest& r, const std::string& resource_id,
                                                const std::string& filename, const char* type,
                                                const char* missing_text) {
  // The resolver's own error is passed through unchanged; missing_text is used as a runtime format
  // string whose single {} receives the resolved path.
  auto path = models::resolve_mapped_resource(fs::path(r.model_root), r.model_id, resource_id, filename, type);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A folder, a missing path or a status error left in ec all fail here the same way, as "not
  // downloaded".
  if (!fs::is_regular_file(*path, ec)) {
    return std::unexpected(fmt::format(fmt::runtime(missing_text), text::path_text(*path)));
  }
  return *path;
}

// Creates <model_root>/.runtime and truncates llama-server.log so this run's output does not
// follow an earlier run's; only the path is returned, and the spawn receives that path as its
// output file.
std::expected<fs::path, std::string> prepare_run_log(const fs::path& model_root) {
  const fs::path folder = model_root / ".runtime";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建运行日志目录失败：{}", error_text(ec)));
  fs::path log = folder / "llama-server.log";
  // O_CLOEXEC keeps this short-lived descriptor from leaking into a child spawned by another
  // thread meanwhile.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("创建运行日志失败：{}", error_text(errno)));
  ::close(fd);
  return log;
}

}  // namespace

std::expected<ordered_json, std::string> start_llama_model(RunState& state, const LlamaStartRequest& request,
                                                           const HealthWaitPolicy& policy) {
  // The range check and the launch plan use the context length and GPU layers that scan_extra_args
  // returns, not the request fields; what it leaves is passed on as the plan's remaining
  // arguments.
  auto scan = scan_extra_args(request.extra_args, request.context_length, request.gpu_layers);
  if (!scan) return std::unexpected(scan.error());
  // For example 4096 passes, while 256 or 2000000 is refused before any file or process work.
  if (scan->context_length < 512 || scan->context_length > 1048576) {
    return std::unexpected("上下文长度必须在 512 到 1048576 之间");
  }
  if (request.port == 0) return std::unexpected("端口号无效");

  // The trimmed texts go in, and the canonical path that comes back, not the request's text, is
  // what gets launched.
  auto executable = check_llama_executable(text::trim_unicode(request.server_executable),
                                           text::trim_unicode(request.environment_root));
  if (!executable) return std::unexpected(executable.error());

  // The run log and the model files are found below it; a relative root would depend on the
  // application's working folder.
  if (!fs::path(request.model_root).is_absolute()) return std::unexpected("模型存储目录必须是绝对路径");

  // The model files are resolved before the slot is reserved, so a missing download fails without
  // ever holding the reservation.
  LlamaLaunchPlan plan;
  auto main_file = model_file(request, request.resource_id, request.filename, "main", "模型文件尚未下载：{}");
  if (!main_file) return std::unexpected(main_file.error());
  plan.model_path = std::move(*main_file);
  // Both the id and the filename must be present; with only one of them given, the optional file
  // is skipped rather than refused.
  if (present(request.multimodal_resource_id) && present(request.multimodal_filename)) {
    auto file = model_file(request, *request.multimodal_resource_id, *request.multimodal_filename, "multimodal",
                           "所选多模态文件尚未下载：{}");
    if (!file) return std::unexpected(file.error());
    plan.mmproj_path = std::move(*file);
  }
  if (present(request.mtp_resource_id) && present(request.mtp_filename)) {
    auto file = model_file(request, *request.mtp_resource_id, *request.mtp_filename, "mtp",
                           "所选 MTP / Draft 文件尚未下载：{}");
    if (!file) return std::unexpected(file.error());
    plan.draft_path = std::move(*file);
  }

  // From here every early return drops the ticket, whose destructor releases the reservation and
  // wakes a stop waiting on it.
  auto ticket = StartTicket::reserve(state, request.model_name);
  if (!ticket) return std::unexpected(ticket.error());

  // Probed after reserving, so no other start of this RunState can be between its own probe and
  // spawn at the same time.
  if (!platform::loopback_port_free(request.port)) {
    return std::unexpected(fmt::format("端口 {} 已被占用，请更换端口或关闭占用该端口的程序", request.port));
  }
  auto log_path = prepare_run_log(fs::path(request.model_root));
  if (!log_path) return std::unexpected(log_path.error());

  plan.context_length = scan->context_length;
  plan.gpu_layers = scan->gpu_layers;
  plan.port = request.port;
  plan.alias = request.model_alias;
  plan.remaining = std::move(scan->remaining);
  // The checked canonical path is what runs: a relative path would be resolved against the new
  // working folder, and a link could be swapped after the check.
  auto child = platform::ChildProcess::spawn({.program = executable->native(),
                                              .args = llama_server_args(plan),
                                              .cwd = executable->parent_path(),
                                              .output = platform::OutputMode::file,
                                              .output_file = *log_path});
  if (!child) return std::unexpected(fmt::format("启动 llama-server.exe 失败：{}", child.error()));

  const std::string log_text = text::path_text(*log_path);
  RunningModel record{.process = std::move(*child),
                      .engine = "llama.cpp",
                      .model_name = request.model_name,
                      .alias = request.model_alias,
                      .quantization_name = request.quantization_name,
                      .url = fmt::format("http://127.0.0.1:{}", request.port),
                      .log_path = log_text};
  record.pid = static_cast<std::uint32_t>(record.process.pid());
  // The reply is built now because the record is moved into the slot by store and cannot be read
  // afterwards.
  ordered_json info = running_model_info(record);
  // When a stop has cancelled this start, store kills and reaps the child it was given and fails
  // with the given text.
  if (auto stored = ticket->store(std::move(record), "模型启动已被取消"); !stored) {
    return std::unexpected(stored.error());
  }

  const std::uint16_t port = request.port;
  // Only a 2xx status counts as healthy; a failed request or any other status counts as not ready.
  auto healthy = [port, timeout = policy.request_timeout] {
    auto status = platform::loopback_http_get_status(port, "/health", timeout);
    return status && *status >= 200 && *status <= 299;
  };
  // The timeout text names the whole wait rounded up to seconds: a 500 ms interval over 120 rounds
  // gives 60, and 250 ms over 3 rounds (750 ms) gives 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(policy.interval * policy.rounds).count();
  HealthWaitTexts texts{"模型启动已被取消", fmt::format("模型进程启动后意外退出。请检查运行日志：{}", log_text),
                        fmt::format("模型启动超时（等待 {} 秒）。请检查运行日志：{}", seconds, log_text)};
  // The wait is given this start's id, so it is tied to the record this start stored.
  if (auto waited = wait_for_model_health(state, ticket->start_id(), policy, healthy, texts); !waited) {
    return std::unexpected(waited.error());
  }
  return info;
}

}  // namespace kembry::runtime
