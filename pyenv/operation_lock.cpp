/*
 * Takes an in-process mutex and then, when a transformers folder is known, a lock file inside it.
 * Both are held by the returned TransformersOperation. transformers_folder_of derives that folder
 * from a venv interpreter path.
 */
#include "pyenv/operation_lock.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

std::expected<TransformersOperation, std::string> begin_transformers_operation(
    const std::optional<fs::path>& transformers_folder) {
  static std::mutex operation;
  // try_to_lock refuses at once instead of waiting for the running operation to finish.
  std::unique_lock lock(operation, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(kOperationBusyText);
  TransformersOperation held{std::move(lock), {}};
  if (transformers_folder) {
    std::error_code ec;
    fs::create_directories(*transformers_folder, ec);
    // A folder that cannot hold the lock file fails the operation's own writes soon enough.
    auto locked = platform::FileLock::acquire(*transformers_folder / ".operation.lock", platform::LockWait::try_once);
    // Returning here destroys held, which releases the mutex taken above.
    if (locked && locked->first == platform::FileLock::Outcome::busy) return std::unexpected(kOperationBusyText);
    if (locked) {
      held.processes = std::move(locked->second);
      held.processes.remove_when_done();
    }
  }
  return held;
}

std::optional<fs::path> transformers_folder_of(const fs::path& venv_python) {
  fs::path bin = venv_python.parent_path();
  fs::path venv = bin.parent_path();
  fs::path instance = venv.parent_path();
  fs::path instances = instance.parent_path();
  // For /r/transformers/instances/stable/venv/bin/python the checks pass and /r/transformers is
  // returned. The instance folder's own name is never checked.
  if (bin.filename() != "bin" || venv.filename() != "venv" || instances.filename() != "instances") return std::nullopt;
  return instances.parent_path();
}

}  // namespace kembry::pyenv
