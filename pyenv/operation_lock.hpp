#pragma once
// One Transformers environment operation at a time in this process: installations, deletions
// and dependency installations all change the same runtime and virtual environments, so a
// second one is refused rather than allowed to run pip into, or delete, a venv in use.
#include <expected>
#include <mutex>
#include <string>

namespace kembry::pyenv {

inline constexpr const char* kOperationBusyText = "另一个 Transformers 环境操作正在进行，请稍后再试。";

// Held for the whole operation; the error is kOperationBusyText.
std::expected<std::unique_lock<std::mutex>, std::string> begin_transformers_operation();

}  // namespace kembry::pyenv
