#pragma once
// One Transformers environment operation at a time, across threads and Kembry processes:
// installations, deletions and dependency installations all change the same runtime and
// virtual environments, so a second one is refused rather than allowed to run pip into, or
// delete, a venv in use.
#include <expected>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>

#include "platform/file_lock.hpp"

namespace kembry::pyenv {

inline constexpr const char* kOperationBusyText = "另一个 Transformers 环境操作正在进行，请稍后再试。";

// The threads of this process, and the lock file of the "transformers" folder for other processes.
struct TransformersOperation {
  std::unique_lock<std::mutex> threads;
  platform::FileLock processes;
};

// Held for the whole operation; the error is kOperationBusyText. `transformers_folder` is the
// environments root's "transformers" folder (created when missing); without it the operation is
// guarded in this process only.
std::expected<TransformersOperation, std::string> begin_transformers_operation(
    const std::optional<std::filesystem::path>& transformers_folder = std::nullopt);

// The "transformers" folder of a venv interpreter laid out as
// <transformers>/instances/<id>/venv/bin/python; nullopt for an interpreter elsewhere.
std::optional<std::filesystem::path> transformers_folder_of(const std::filesystem::path& venv_python);

}  // namespace kembry::pyenv
