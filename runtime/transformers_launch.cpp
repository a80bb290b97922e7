/*
 * Prepares and launches the Python Transformers inference server and waits until its health check
 * reports the model loaded. launch_transformers_server reserves the run slot, probes the port,
 * installs the embedded server.py under <environments_root>/transformers/runtime, empties the run
 * log, reads the hardware profile and prepares a fresh offload folder, then spawns the venv
 * interpreter with the arguments from transformers_server_args. The record is stored through the
 * StartTicket before the wait, so a stop can reach the server while the model loads.
 * transformers_health_verdict reads the JSON health body, and an early exit or timeout has the
 * log's tail appended to its message.
 */
#include "runtime/transformers_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "platform/loopback_http.hpp"
#include "platform/port_probe.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "pyenv/hidden_command.hpp"

namespace kembry::runtime {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes; install_server_script uses it to compare the installed script with
// the embedded one.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("unreadable");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens with truncation and writes until every byte is out, retrying after EINTR and after short
// writes; with empty bytes it only truncates, which is how the run log is emptied.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The result of close is checked because a delayed write error can be reported there.
  if (::close(fd) != 0) return std::unexpected(error_text(errno));
  return {};
}

// Whatever sits at the path, a folder, a file or a link, is removed first so no offload files from
// an earlier load remain; symlink_status keeps a link from being followed, so remove_all removes
// the link, not its target.
std::expected<void, std::string> prepare_offload_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(fmt::format("清理上次 Transformers 磁盘卸载文件失败：{}", error_text(ec)));
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建 Transformers 磁盘卸载目录失败：{}", error_text(ec)));
  return {};
}

}  // namespace

std::string hardware_profile_json(const system::HardwareProfile& profile) {
  // nlohmann's json keeps keys sorted and dumps compactly.
  json value = {{"cpu_cores", profile.cpu_cores},
                {"cpu_threads", profile.cpu_threads},
                {"gpu_total_bytes", json::array()},
                {"ram_total_bytes", profile.ram_total_bytes}};
  // For example 8 cores, 16 threads, one 24 GiB GPU and 64 GiB of RAM give
  // {"cpu_cores":8,"cpu_threads":16,"gpu_total_bytes":[25769803776],"ram_total_bytes":68719476736};
  // with no GPU the array stays empty.
  for (auto bytes : profile.gpu_total_bytes) value["gpu_total_bytes"].push_back(bytes);
  return value.dump();
}

// Both the separate "--offload-folder value" form and the "--offload-folder=value" form count;
// when either is present the user's choice wins and no folder is prepared or passed.
bool names_offload_folder(const std::vector<std::string>& custom_args) {
  for (const auto& arg : custom_args) {
    if (arg == "--offload-folder" || arg.starts_with("--offload-folder=")) return true;
  }
  return false;
}

std::vector<std::string> transformers_server_args(const TransformersStartPlan& plan, const fs::path& script,
                                                  const std::string& profile_json,
                                                  const std::optional<fs::path>& offload_folder) {
  // "-u" runs Python unbuffered so the log fills while the model loads; the profile JSON travels
  // as one argument after "--hardware-profile=".
  std::vector<std::string> args = {
      "-u",
      script.string(),
      "--model-path=" + plan.model_folder.string(),
      "--model-name=" + plan.model_name,
      "--host=127.0.0.1",
      fmt::format("--port={}", plan.port),
      "--device=" + plan.device,
      "--dtype=" + plan.dtype,
      fmt::format("--max-context={}", plan.max_context),
      "--hardware-profile=" + profile_json,
  };
  if (offload_folder) args.push_back("--offload-folder=" + offload_folder->string());
  // The user's arguments follow the fixed ones, and "--trust-remote-code" always comes last when
  // enabled.
  args.insert(args.end(), plan.custom_args.begin(), plan.custom_args.end());
  if (plan.trust_remote_code) args.push_back("--trust-remote-code");
  return args;
}

std::expected<void, std::string> install_server_script(const fs::path& server_dir, std::string_view script) {
  const fs::path target = server_dir / "server.py";
  std::error_code ec;
  // The file is rewritten only when its bytes differ from the embedded script, so an unchanged
  // install costs one read.
  if (fs::is_regular_file(target, ec)) {
    auto current = read_whole(target);
    if (current && *current == script) return {};
  }
  const fs::path temporary = server_dir / "server.py.tmp";
  if (auto written = write_whole(temporary, script); !written) {
    return std::unexpected(fmt::format("写入 Transformers 推理服务失败：{}", written.error()));
  }
  // Writing to server.py.tmp and renaming replaces the script in one step; if the rename fails,
  // the target is removed and the rename tried once more before reporting the error.
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(target, ignored);
    fs::rename(temporary, target, ec);
    if (ec) return std::unexpected(fmt::format("更新 Transformers 推理服务文件失败：{}", error_text(ec)));
  }
  return {};
}

std::string run_log_tail(const fs::path& log, std::size_t max_chars) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Enough bytes for max_chars characters of up to four bytes each, plus a cut character.
  const std::streamoff wanted = static_cast<std::streamoff>(max_chars) * 4 + 4;
  const std::streamoff start = size > wanted ? size - wanted : 0;
  in.seekg(start);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (start > 0) {
    // Skip the continuation bytes of a character cut at the start of the window.
    std::size_t skip = 0;
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
    bytes.erase(0, skip);
  }
  // Invalid bytes are replaced by lossy_utf8 before the text is cut to its last max_chars
  // characters.
  return text::tail_chars(text::lossy_utf8(bytes), max_chars);
}

// false means not ready yet; only an error value ends in failure. For example a 503, a body that
// is not JSON, {"status":"loading"} or a missing status all give false, while
// {"status":"error","error":"x"} fails naming "x", or a fixed unknown-error text when "error" is
// not a string.
std::expected<bool, std::string> transformers_health_verdict(int status, std::string_view body,
                                                             const std::string& log_path) {
  if (status < 200 || status > 299) return false;
  json reply;
  try {
    reply = read_json(body);
  } catch (const json::exception&) {
    return false;
  }
  if (!reply.is_object()) return false;
  auto found = reply.find("status");
  if (found == reply.end() || !found->is_string()) return false;
  if (*found == "ok") return true;
  if (*found == "error") {
    auto error = reply.find("error");
    std::string cause = error != reply.end() && error->is_string() ? error->get<std::string>() : "未知错误";
    return std::unexpected(fmt::format("Transformers 模型加载失败：{}。日志：{}", cause, log_path));
  }
  return false;
}

std::expected<ordered_json, std::string> launch_transformers_server(const TransformersStartPlan& plan, RunState& state,
                                                                    const TransformersLaunchOptions& options) {
  // The reservation is taken first here, so all preparation below runs while holding it, and each
  // early return releases it through the ticket's destructor.
  auto ticket = StartTicket::reserve(state, plan.model_name);
  if (!ticket) return std::unexpected(ticket.error());
  if (!platform::loopback_port_free(plan.port)) {
    return std::unexpected(fmt::format("端口 {} 已被占用，请更换端口或关闭占用该端口的程序", plan.port));
  }

  std::error_code ec;
  const fs::path server_dir = plan.environments_root / "transformers" / "runtime";
  fs::create_directories(server_dir, ec);
  if (ec) return std::unexpected(fmt::format("创建 Transformers 推理服务目录失败：{}", error_text(ec)));
  if (auto installed = install_server_script(server_dir, embedded_server_script()); !installed) {
    return std::unexpected(installed.error());
  }

  const fs::path run_dir = plan.models_root / ".runtime";
  fs::create_directories(run_dir, ec);
  if (ec) return std::unexpected(fmt::format("创建运行日志目录失败：{}", error_text(ec)));
  const fs::path log = run_dir / "transformers-server.log";
  if (auto emptied = write_whole(log, ""); !emptied) {
    return std::unexpected(fmt::format("创建 Transformers 运行日志失败：{}", emptied.error()));
  }

  std::string profile_json;
  try {
    // hardware_profile is a callable from the options; both its error result and any exception it
    // throws become the same message.
    auto profile = options.hardware_profile();
    if (!profile) return std::unexpected(fmt::format("读取 Transformers 硬件配置失败：{}", profile.error()));
    profile_json = hardware_profile_json(*profile);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("读取 Transformers 硬件配置失败：{}", error.what()));
  }

  std::optional<fs::path> offload;
  if (!names_offload_folder(plan.custom_args)) {
    // Each model gets its own offload folder under run_dir, named by the plan's model id field.
    offload = run_dir / "transformers-offload" / plan.safe_model_id;
    try {
      if (auto prepared = prepare_offload_folder(*offload); !prepared) return std::unexpected(prepared.error());
    } catch (const std::exception& error) {
      return std::unexpected(fmt::format("准备 Transformers 磁盘卸载目录任务异常退出：{}", error.what()));
    }
  }

  // The script's messages are Chinese: its output must be UTF-8 whatever the locale, and a
  // PYTHONHOME or PYTHONPATH of the user's environment must not redirect the venv's interpreter.
  platform::ProcessSpec server{.program = plan.interpreter.string(),
                               .args = transformers_server_args(plan, server_dir / "server.py", profile_json, offload),
                               .cwd = server_dir,
                               .env_set = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}},
                               .output = platform::OutputMode::file,
                               .output_file = log};
  pyenv::clear_python_variables(server);
  auto child = platform::ChildProcess::spawn(server);
  if (!child) return std::unexpected(fmt::format("启动 Transformers Python 推理服务失败：{}", child.error()));

  const std::string log_text = text::path_text(log);
  RunningModel record{.process = std::move(*child),
                      .engine = "transformers",
                      .model_name = plan.model_name,
                      .alias = std::nullopt,
                      .quantization_name = fmt::format("Transformers · {}", plan.environment_id),
                      .url = fmt::format("http://127.0.0.1:{}", plan.port),
                      .log_path = log_text};
  record.pid = static_cast<std::uint32_t>(record.process.pid());
  // The reply is built before store moves the record into the slot.
  ordered_json info = running_model_info(record);
  if (auto stored = ticket->store(std::move(record), "Transformers 模型启动已被取消。"); !stored) {
    return std::unexpected(stored.error());
  }

  const std::uint16_t port = plan.port;
  // log_text is captured by reference; it lives until this function returns, which is after the
  // wait ends. A failed request counts as not ready.
  auto check = [port, timeout = options.policy.request_timeout, &log_text]() -> std::expected<bool, std::string> {
    auto reply = platform::loopback_http_get(port, "/health", timeout);
    if (!reply) return false;
    return transformers_health_verdict(reply->status, reply->body, log_text);
  };
  // The wait rounded up to whole seconds: a 500 ms interval over 240 rounds gives 120.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.policy.interval * options.policy.rounds).count();
  HealthWaitTexts texts{.cancelled = "Transformers 模型启动已被取消。",
                        .exited = fmt::format("Transformers 服务启动后意外退出。日志：{}", log_text),
                        .timed_out = fmt::format("Transformers 模型加载超时（等待 {} 秒）。日志：{}", seconds, log_text),
                        .exit_query_failed = "检查 Transformers 进程失败：{}"};
  auto waited = wait_for_model_health_checked(state, ticket->start_id(), options.policy, check, texts);
  if (!waited) {
    // The log is read after the lock is released; the tail tells the user why it ended.
    if (waited.error() == texts.exited || waited.error() == texts.timed_out) {
      return std::unexpected(fmt::format("{}\n{}", waited.error(), run_log_tail(log)));
    }
    return std::unexpected(waited.error());
  }
  return info;
}

}  // namespace kembry::runtime
