/*
 * Wraps platform::run_process for the Python children of the Transformers environments. Both
 * runners take the ProcessSpec by value, force captured output and unset the Python variables
 * before starting. run_hidden_command folds every failure into one string, while run_probe returns
 * the raw result for the caller to judge.
 */
#include "pyenv/hidden_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8.hpp"

namespace kembry::pyenv {

void clear_python_variables(platform::ProcessSpec& command) {
  // Each name is added only when absent, so a spec that passes through here twice never lists a
  // variable twice.
  for (const char* name : {"PYTHONHOME", "PYTHONPATH"}) {
    if (std::find(command.env_unset.begin(), command.env_unset.end(), name) == command.env_unset.end()) {
      command.env_unset.emplace_back(name);
    }
  }
}

std::string hidden_command_failure_text(std::string_view label, const platform::ExitStatus& status,
                                        std::string_view stdout_text, std::string_view stderr_text) {
  // The stdout tail comes directly before the stderr tail, with no separator. Each stream is made
  // valid UTF-8 first and then cut to its own bound: 1800 for stdout, 3500 for stderr.
  return fmt::format("{}失败（{}）：{}{}", label, platform::exit_status_text(status),
                     text::tail_chars(text::lossy_utf8(stdout_text), kStdoutTailChars),
                     text::tail_chars(text::lossy_utf8(stderr_text), kStderrTailChars));
}

std::expected<void, std::string> run_hidden_command(platform::ProcessSpec command, std::string_view label) {
  // Capture is forced whatever the caller set, because the failure text is built from the captured
  // streams.
  command.output = platform::OutputMode::capture;
  clear_python_variables(command);
  auto result = platform::run_process(command);
  if (!result) return std::unexpected(platform::run_error_text(label, result.error()));
  if (result->status.success()) return {};
  return std::unexpected(hidden_command_failure_text(label, result->status, result->stdout_text, result->stderr_text));
}

std::expected<platform::ProcessResult, platform::RunError> run_probe(platform::ProcessSpec command,
                                                              std::chrono::milliseconds timeout) {
  command.output = platform::OutputMode::capture;
  command.timeout = timeout;
  clear_python_variables(command);
  return platform::run_process(command);
}

ordered_json install_progress_json(std::uint8_t percent, std::string_view message) {
  ordered_json j = ordered_json::object();
  j["percent"] = percent;
  j["message"] = text::lossy_utf8(message);
  return j;
}

void emit_transformers_install_progress(core::EventSink* events, std::uint8_t percent,
                                        std::string_view message) noexcept {
  if (!events) return;
  // The function is noexcept, so without this catch an exception from building or sending the
  // report would terminate the program.
  try {
    events->emit("transformers-install-progress", install_progress_json(percent, message));
  } catch (...) {
    // A report that cannot be delivered is simply lost; the installation goes on.
  }
}

}  // namespace kembry::pyenv
