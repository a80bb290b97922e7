#pragma once
// Pause and cancel control of every running model download, keyed by download key.
//
// Threading rule: the map lock is held only for a lookup, an insertion, a removal or one store
// on a control (a waiting call's answer is sent after it is released); a running download reads
// its own control without the lock. One running
// download owns a partial file, in this process and across processes: it holds the OS lock on
// the partial file's lock file (see partial_lock_path) until it has ended, and a second
// registration that would write the same ".part" is refused, so two writers can never
// interleave bytes or rename each other's half files.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file_lock.hpp"

namespace kembry::models {

inline constexpr std::uint8_t kDownloading = 0;
inline constexpr std::uint8_t kPaused = 1;
inline constexpr std::uint8_t kCancelled = 2;

inline constexpr std::string_view kControlsUnavailable = "下载控制状态不可用";
inline constexpr std::string_view kDuplicateDownload = "已有下载任务正在写入同一个文件，请等待该任务结束后再试";
inline constexpr std::string_view kModelBeingDeleted = "该模型正在删除，暂时不能下载";

// One byte shared by the map entry and the running download.
struct ControlState {
  std::atomic<std::uint8_t> value{kDownloading};
  std::uint8_t read() const { return value.load(); }
  void write(std::uint8_t v) { value.exchange(v); }
};

struct DownloadControlState {
  struct Entry {
    std::shared_ptr<ControlState> control;
    std::string model_folder;  // sanitize_name of the model id: the folder a model deletion removes
    std::filesystem::path partial_path;
    std::uint64_t call = 0;  // when its call came (see next_call)
  };

  // Answers a waiting call "cancelled" unless a worker has taken it; whether it did.
  using AnswerCancelled = std::function<bool()>;

  // A download call that waits for a worker: it has no entry yet, but a pause, a cancel or a
  // deletion of its model must reach it before it starts, and a cancel answers it at once.
  struct Waiting {
    std::shared_ptr<ControlState> control;
    std::string model_folder;
    std::uint64_t call = 0;
    AnswerCancelled answer_cancelled;  // may be empty: the call then answers when it runs
  };

  std::mutex mutex;
  bool unusable = false;  // set when an operation failed while holding the lock
  std::unordered_map<std::string, Entry> entries;
  std::unordered_multimap<std::string, Waiting> waiting;
  // Numbers the calls in the order they came: of several under one key, the state is the newest's.
  std::uint64_t next_call = 0;
  std::unordered_map<std::string, int> deleting;  // model folder -> deletions in progress
};

// "{model id}:{resource type}:{resource id}", each exactly as received.
std::string make_download_key(std::string_view model_id, std::string_view resource_id, std::string_view resource_type);

class DownloadRegistration;
class QueuedDownload;

// A fresh control (value 0) under the key, or the control of the queued call `queued`, which
// then leaves the waiting ones. Refused while another download holds the key or writes the same
// partial file (also one of another process), or while the model's folder is being deleted.
std::expected<DownloadRegistration, std::string> register_download(const std::shared_ptr<DownloadControlState>& state,
                                                                    const std::string& key, std::string_view model_id,
                                                                    const std::filesystem::path& partial_path,
                                                                    QueuedDownload* queued = nullptr);

// A queued download call's place among the waiting ones (see DownloadControlState::Waiting). It
// leaves when the download registers (taking its control along, with whatever was stored into
// it meanwhile) or when it goes.
class QueuedDownload {
 public:
  // Nothing when the state is unusable; the download then fails on registering.
  // `answer_cancelled` answers the call's caller "cancelled" while it still waits (see
  // DownloadControlState::Waiting).
  static std::shared_ptr<QueuedDownload> enqueue(const std::shared_ptr<DownloadControlState>& state, std::string key,
                                                 std::string_view model_id,
                                                 DownloadControlState::AnswerCancelled answer_cancelled = {});
  ~QueuedDownload();
  QueuedDownload(const QueuedDownload&) = delete;
  QueuedDownload& operator=(const QueuedDownload&) = delete;

  std::uint8_t read() const { return control_->read(); }
  // Queued while its model was being deleted: it is refused instead of started.
  bool queued_during_deletion() const { return during_deletion_; }
  void leave();

 private:
  QueuedDownload() = default;
  friend std::expected<DownloadRegistration, std::string> register_download(
      const std::shared_ptr<DownloadControlState>&, const std::string&, std::string_view, const std::filesystem::path&,
      QueuedDownload*);
  // Under the state's lock.
  void leave_locked();
  std::weak_ptr<DownloadControlState> state_;
  std::string key_;
  std::shared_ptr<ControlState> control_;
  std::uint64_t call_ = 0;
  bool during_deletion_ = false;
  bool left_ = false;
};

// The running download's hold on its entry. The entry is removed when the registration ends,
// and only while it is still this registration's own entry.
class DownloadRegistration {
 public:
  DownloadRegistration() = default;
  DownloadRegistration(std::shared_ptr<DownloadControlState> state, std::string key,
                       std::shared_ptr<ControlState> control);
  DownloadRegistration(DownloadRegistration&& other) noexcept;
  DownloadRegistration& operator=(DownloadRegistration&& other) noexcept;
  ~DownloadRegistration();

  std::uint8_t read() const { return control_ ? control_->read() : kDownloading; }
  const std::string& key() const { return key_; }
  // Removes the entry now; later calls and the destructor do nothing. The partial file stays
  // locked until the registration goes.
  void release();

 private:
  friend std::expected<DownloadRegistration, std::string> register_download(
      const std::shared_ptr<DownloadControlState>&, const std::string&, std::string_view, const std::filesystem::path&,
      QueuedDownload*);
  std::shared_ptr<DownloadControlState> state_;
  std::string key_;
  std::shared_ptr<ControlState> control_;
  platform::FileLock partial_lock_;
};

// The lock file a download of `partial_path` holds while it writes: ".{name}.part.lock" beside it.
std::filesystem::path partial_lock_path(const std::filesystem::path& partial_path);

// Locks the partial file for a writer that is not a download (an import into the final path);
// kDuplicateDownload-style refusals are the caller's, this reports only whether it is free.
// nullopt when a download (of any process) holds it; a lock that holds nothing when the
// partial file's folder does not exist (nothing can be written there yet).
std::expected<std::optional<platform::FileLock>, std::string> lock_partial(const std::filesystem::path& partial_path);

// Stores 1 into the key's control and into those of its queued calls; "没有找到正在下载的任务"
// when there is neither.
std::expected<void, std::string> pause_download(DownloadControlState& state, const std::string& key);

// "idle", "downloading", "paused" or "cancelled": what the control of the key's newest call,
// running or queued, says.
std::expected<std::string, std::string> download_state_text(DownloadControlState& state, const std::string& key);

// Stores 2 into the key's control and into those of its queued calls, which are answered
// "cancelled" at once and leave the queued ones.
std::expected<void, std::string> cancel_download(DownloadControlState& state, const std::string& key);

// Deletes the partial file unless a running download owns it (that download deletes it
// itself when it sees the cancel), in this process or another. Errors of the deletion are
// ignored. Returns whether the file was left to an owner.
std::expected<bool, std::string> delete_unowned_partial(DownloadControlState& state,
                                                        const std::filesystem::path& partial_path);

// Marks the model folder as being deleted (no new registration for it) and cancels every
// download writing into it or queued for it (those are answered at once, as by a cancel). The
// mark lasts as long as the guard.
class ModelDeletionGuard {
 public:
  ModelDeletionGuard() = default;
  ModelDeletionGuard(std::shared_ptr<DownloadControlState> state, std::string model_folder);
  ModelDeletionGuard(ModelDeletionGuard&& other) noexcept;
  ModelDeletionGuard& operator=(ModelDeletionGuard&& other) noexcept;
  ~ModelDeletionGuard();

 private:
  void reset();
  std::shared_ptr<DownloadControlState> state_;
  std::string model_folder_;
};

std::expected<ModelDeletionGuard, std::string> begin_model_deletion(const std::shared_ptr<DownloadControlState>& state,
                                                                    std::string_view model_id);

// Whether any download still writes into the model's folder.
std::expected<bool, std::string> model_has_downloads(DownloadControlState& state, std::string_view model_id);

// Whether a deletion of the model's folder runs in this process.
std::expected<bool, std::string> model_is_being_deleted(DownloadControlState& state, std::string_view model_id);

// Compared form of a partial path, so "a//b" and "a/./b" name one file.
std::filesystem::path partial_identity(const std::filesystem::path& partial_path);

}  // namespace kembry::models
