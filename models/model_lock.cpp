#include "models/model_lock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "models/resource_layout.hpp"
#include "platform/file_names.hpp"
#include "platform/json_text.hpp"

namespace kembry::models {
namespace fs = std::filesystem;

namespace {

// A writer letting go takes the lock exclusively for a moment to remove its file; a deletion
// would hold the mark as well. Waiting that long is bounded all the same.
constexpr int kAttempts = 200;
constexpr std::chrono::milliseconds kAttemptPause{1};

std::unexpected<std::string> lock_failure(std::string_view cause) {
  return std::unexpected(fmt::format("锁定模型文件夹失败：{}", cause));
}

}  // namespace

fs::path model_deletion_mark_path(const fs::path& models_root, std::string_view safe_id) {
  return models_root /
         fmt::format(".{}{}", platform::fit_name(safe_id, 1 + kModelDeletionSuffix.size()), kModelDeletionSuffix);
}

std::expected<ModelWriteLock, std::string> lock_model_for_writing(const fs::path& models_root, std::string_view safe_id,
                                                                  std::string_view busy_text) {
  const fs::path mark = model_deletion_mark_path(models_root, safe_id);
  auto deleting = platform::FileLock::held_elsewhere(mark);
  if (!deleting) return lock_failure(deleting.error());
  if (*deleting) return std::unexpected(std::string(busy_text));
  std::error_code ec;
  fs::create_directories(models_root, ec);
  if (ec) return lock_failure(error_text(ec));
  for (int attempt = 1;; ++attempt) {
    auto locked = platform::FileLock::acquire(model_lock_path(models_root, safe_id), platform::LockWait::try_once,
                                              platform::LockKind::shared);
    if (!locked) return lock_failure(locked.error());
    if (locked->first == platform::FileLock::Outcome::acquired) {
      ModelWriteLock held(std::move(locked->second));
      // A deletion that began before the lock was ours waits for it now, but must find nothing
      // new when it gets it.
      deleting = platform::FileLock::held_elsewhere(mark);
      if (!deleting) return lock_failure(deleting.error());
      if (*deleting) return std::unexpected(std::string(busy_text));
      return held;
    }
    deleting = platform::FileLock::held_elsewhere(mark);
    if (!deleting) return lock_failure(deleting.error());
    if (*deleting || attempt >= kAttempts) return std::unexpected(std::string(busy_text));
    std::this_thread::sleep_for(kAttemptPause);
  }
}

}  // namespace kembry::models
