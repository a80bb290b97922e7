#pragma once
// The child-process steps of the Transformers environments: the labelled runner whose failure
// is one text for the user, the probe runner, and install progress.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "platform/process.hpp"

namespace kembry::pyenv {

inline constexpr std::size_t kStdoutTailChars = 1800;
inline constexpr std::size_t kStderrTailChars = 3500;

// Every Python child runs without these: inherited from the user's environment they point the
// interpreter at another installation's standard library or packages, so checks fail, the
// runtime is fetched again and pip installs beside the venv. Both runners below clear them;
// the model server's starts call clear_python_variables.
void clear_python_variables(platform::ProcessSpec& command);

// "<label>失败（<status>）：<stdout tail><stderr tail>"
std::string hidden_command_failure_text(std::string_view label, const platform::ExitStatus& status,
                                        std::string_view stdout_text, std::string_view stderr_text);

// Runs to the end with null stdin, both streams captured and the Python variables cleared. Errors:
// platform::run_error_text of the label (a start failure, or output past its bound) or the
// failure text above; the output of a successful run is dropped.
std::expected<void, std::string> run_hidden_command(platform::ProcessSpec command, std::string_view label);

// A Python probe: captured like the runner, but killed after `timeout` (then `timed_out` is set
// and the status is the kill signal). The error is run_process's.
std::expected<platform::ProcessResult, platform::RunError> run_probe(platform::ProcessSpec command,
                                                              std::chrono::milliseconds timeout);

// {"percent":N,"message":"…"} in that key order.
ordered_json install_progress_json(std::uint8_t percent, std::string_view message);

// Sends "transformers-install-progress"; every failure is dropped.
void emit_transformers_install_progress(core::EventSink* events, std::uint8_t percent,
                                        std::string_view message) noexcept;

}  // namespace kembry::pyenv
