#pragma once
// The Python programs passed with "-c", and the reading of their answers. Scripts that answer
// with JSON print it on one line after a fixed marker, so anything an imported module prints
// on standard output cannot be mistaken for the answer.
#include <optional>
#include <string>
#include <string_view>

namespace kembry::pyenv {

inline constexpr std::string_view kJsonResultMarker = "KEMBRY_JSON=";
inline constexpr std::string_view kMissingImportsMarker = "KEMBRY_MISSING_IMPORTS=";

// Imports sys, venv, ensurepip and pip and asserts the interpreter's major.minor version.
std::string runtime_check_script(std::string_view python_version);
// The same, then prints the version, the executable and "venv/ensurepip/pip: OK".
std::string runtime_verify_script(std::string_view python_version);
// Imports torch, torchvision, torchaudio and transformers, looks up the 28 default
// distributions and prints {"transformers","torch","torchvision","torchaudio","cuda","missing"}.
std::string install_verify_script();
// Versions, missing distributions, import errors and the CUDA flag, as
// {"transformers","torch","cuda","missing","import_errors"}; never fails on a missing package.
std::string environment_probe_script();
// argv: model folder, "true"/"false". Prints "KEMBRY_MISSING_IMPORTS=a,b" when loading the
// model's processor names missing modules.
std::string missing_imports_probe_script();

// The text after the marker on the last line that begins with it; none when no line does.
std::optional<std::string> json_result_line(std::string_view stdout_text);

// The first line that begins with `marker`, with every leading repeat of the marker removed.
// A carriage return before a line feed belongs to the line end.
std::optional<std::string> marker_line_rest(std::string_view stdout_text, std::string_view marker);

}  // namespace kembry::pyenv
