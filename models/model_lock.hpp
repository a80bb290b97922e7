#pragma once
// Who may write into a model's folders ({root}/{safe id} and {root}/Transformers/{safe id}) and
// when its deletion may remove them, across threads and processes:
//   - every writer (downloads, imports, the manifest, the sweeps, a cancel's removal of a
//     partial file) holds the model lock (model_lock_path) shared, from before it creates or
//     removes anything until it is done;
//   - a deletion holds the deletion mark exclusively from its start to its end, and removes
//     only once it also holds the model lock exclusively, that is when no writer is left.
// A writer that finds the mark held is refused before it touches anything, so nothing new
// starts once a deletion has begun, and nothing is removed under a writer.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"

namespace kembry::models {

inline constexpr std::string_view kImportDuringDeletion = "该模型正在删除，暂时不能导入";
inline constexpr std::string_view kWriteDuringDeletion = "该模型正在删除，请等待删除完成后再试";

inline constexpr std::string_view kModelDeletionSuffix = ".model-deletion.lock";
// "{root}/.{safe id}.model-deletion.lock".
std::filesystem::path model_deletion_mark_path(const std::filesystem::path& models_root, std::string_view safe_id);

// A writer's shared hold on the model lock; the lock file goes with the last holder.
class ModelWriteLock {
 public:
  ModelWriteLock() = default;
  explicit ModelWriteLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  ModelWriteLock(ModelWriteLock&&) noexcept = default;
  ModelWriteLock& operator=(ModelWriteLock&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ~ModelWriteLock() { release(); }
  bool held() const { return lock_.held(); }
  void release() { lock_.unlock_removing_if_last(); }

 private:
  platform::FileLock lock_;
};

// Takes the model lock for a writer. Creates the models root when it is missing (the lock lives
// there), nothing else. Fails with `busy_text` while a deletion of the model runs, in this
// process or another, and with "锁定模型文件夹失败：{}" when the lock cannot be taken.
std::expected<ModelWriteLock, std::string> lock_model_for_writing(const std::filesystem::path& models_root,
                                                                  std::string_view safe_id, std::string_view busy_text);

}  // namespace kembry::models
