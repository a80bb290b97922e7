#include "pyenv/operation_lock.hpp"

namespace kembry::pyenv {

std::expected<std::unique_lock<std::mutex>, std::string> begin_transformers_operation() {
  static std::mutex operation;
  std::unique_lock lock(operation, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(kOperationBusyText);
  return lock;
}

}  // namespace kembry::pyenv
