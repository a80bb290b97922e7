/*
 * Keeps one shared table of running and queued model downloads behind a single mutex, and every
 * access goes through with_lock, which stops all later use once an operation throws. A call first
 * waits in the `waiting` multimap with its own ControlState byte. register_download then moves
 * that byte into `entries` in the same locked step, after checking deletion marks, the key, the
 * partial path and a cross-process lock file. Pause, cancel and model deletion store into those
 * shared bytes, and the download reads them. Answers to cancelled waiting calls are collected
 * under the lock and sent after it is released. Registrations, queued calls and deletion guards
 * undo their own marks when destroyed.
 */
#include "models/download_control.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <vector>

#include "core/names.hpp"

namespace kembry::models {
namespace {

// Runs `f` under the lock. An exception escaping `f` marks the state unusable, as a poisoned
// lock would, so later callers are told instead of working on a half-changed map.
template <class F>
auto with_lock(DownloadControlState& state, F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  std::lock_guard lock(state.mutex);
  // Once an earlier operation has thrown under the lock, each later call returns
  // kControlsUnavailable without running `f`.
  if (state.unusable) return std::unexpected(std::string(kControlsUnavailable));
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      // expected<void, ...> holds no value, so a void `f` needs its own branch that returns an
      // empty success.
      return {};
    } else {
      return f();
    }
  } catch (...) {
    // The exception is rethrown after the mark; the lock_guard still releases the mutex during
    // unwinding.
    state.unusable = true;
    throw;
  }
}

// Under the lock: the cancelled waiting calls that `pick` chooses leave the waiting ones, and
// their answers go to `out`, to be sent once the lock is released (an answer is no work for
// under it). Gone first, so whoever reads the state after an answer finds the call ended.
template <class Pick>
void take_answers(DownloadControlState& state, Pick pick, std::vector<DownloadControlState::AnswerCancelled>& out) {
  for (auto it = state.waiting.begin(); it != state.waiting.end();) {
    // Only calls that carry an answer callback are removed. A cancelled call without one stays
    // among the waiting ones and answers when it runs.
    if (pick(*it) && it->second.answer_cancelled) {
      out.push_back(std::move(it->second.answer_cancelled));
      // erase returns the next iterator, so the loop goes on without touching the invalidated one.
      it = state.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

// A call a worker took meanwhile finds its control cancelled and answers by itself.
void answer_cancelled(const std::vector<DownloadControlState::AnswerCancelled>& answers) {
  // The bool each answer returns (whether a worker had already taken the call) is not used here.
  for (const auto& answer : answers) answer();
}

}  // namespace

std::string make_download_key(std::string_view model_id, std::string_view resource_id, std::string_view resource_type) {
  // The type comes before the id, unlike the parameter order: ("m", "r", "lora") gives "m:lora:r".
  return fmt::format("{}:{}:{}", model_id, resource_type, resource_id);
}

std::filesystem::path partial_identity(const std::filesystem::path& partial_path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(partial_path, ec);
  // If making the path absolute fails, the path is used as given.
  if (ec) absolute = partial_path;
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  // weakly_canonical resolves the part that exists. If it fails, the lexical form is used, so
  // "a/./b" and "a//b" still both become "a/b".
  return ec ? absolute.lexically_normal() : canonical;
}

std::shared_ptr<QueuedDownload> QueuedDownload::enqueue(const std::shared_ptr<DownloadControlState>& state,
                                                        std::string key, std::string_view model_id,
                                                        DownloadControlState::AnswerCancelled answer_cancelled) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<QueuedDownload> queued(new QueuedDownload());
  queued->state_ = state;
  queued->key_ = std::move(key);
  // Each call gets its own byte, so a pause or cancel that reaches it while it waits is carried
  // into register_download.
  queued->control_ = std::make_shared<ControlState>();
  auto folder = sanitize_name(model_id);
  auto added = with_lock(*state, [&] {
    // A call queued while its model folder is being deleted starts out cancelled and flagged, so
    // it is refused instead of started.
    if (state->deleting.contains(folder)) {
      queued->during_deletion_ = true;
      queued->control_->write(kCancelled);
    }
    // Numbers rise under the lock and start at 1, which keeps arrival order for
    // download_state_text.
    queued->call_ = ++state->next_call;
    state->waiting.emplace(queued->key_, DownloadControlState::Waiting{queued->control_, std::move(folder),
                                                                       queued->call_, std::move(answer_cancelled)});
  });
  // The lambda did not run because the state is unusable, so nothing was queued.
  if (!added) return nullptr;
  return queued;
}

QueuedDownload::~QueuedDownload() { leave(); }

void QueuedDownload::leave() {
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->unusable) return;  // an unusable map is left as it is
  leave_locked();
}

void QueuedDownload::leave_locked() {
  // Set before the state check, so leave_locked from register_download followed by the
  // destructor's leave() does nothing the second time.
  if (left_) return;
  left_ = true;
  auto state = state_.lock();
  if (!state) return;
  // Several calls can wait under one key. Only the one whose control is this call's own is erased,
  // and the loop returns at once because erase invalidates `it`.
  auto [first, last] = state->waiting.equal_range(key_);
  for (auto it = first; it != last; ++it) {
    if (it->second.control == control_) {
      state->waiting.erase(it);
      return;
    }
  }
}

DownloadRegistration::DownloadRegistration(std::shared_ptr<DownloadControlState> state, std::string key,
                                           std::shared_ptr<ControlState> control)
    : state_(std::move(state)), key_(std::move(key)), control_(std::move(control)) {}

// The moved-from registration keeps a null state_, so its release() returns early.
DownloadRegistration::DownloadRegistration(DownloadRegistration&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      control_(std::move(other.control_)),
      partial_lock_(std::move(other.partial_lock_)) {}

DownloadRegistration& DownloadRegistration::operator=(DownloadRegistration&& other) noexcept {
  if (this != &other) {
    // The entry this registration held is removed before it takes over `other`'s.
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    control_ = std::move(other.control_);
    partial_lock_ = std::move(other.partial_lock_);
  }
  return *this;
}

DownloadRegistration::~DownloadRegistration() { release(); }

void DownloadRegistration::release() {
  if (!state_) return;
  // state_ is emptied before locking, so a second release() or the destructor returns early. The
  // local copy keeps the state alive until the mutex is unlocked.
  auto state = std::move(state_);
  state_.reset();
  std::lock_guard lock(state->mutex);
  if (state->unusable) return;  // an unusable map is left as it is
  auto it = state->entries.find(key_);
  // Erased only while the entry still carries this registration's control, so another
  // registration's entry under the same key stays. The partial lock is not touched here.
  if (it != state->entries.end() && it->second.control == control_) state->entries.erase(it);
}

std::filesystem::path partial_lock_path(const std::filesystem::path& partial_path) {
  return platform::lock_path_beside(partial_path);
}

std::expected<std::optional<platform::FileLock>, std::string> lock_partial(const std::filesystem::path& partial_path) {
  // No folder, no partial file and no writer: a download creates the folder before it
  // registers, so it always takes the lock.
  std::error_code ec;
  // When the folder is missing or cannot be checked, this returns a lock that holds nothing, which
  // callers treat as free.
  if (!std::filesystem::is_directory(partial_path.parent_path(), ec)) return std::optional<platform::FileLock>(platform::FileLock());
  // try_once does not wait. Any outcome other than acquired means another holder, reported as
  // nullopt.
  auto locked = platform::FileLock::acquire(partial_lock_path(partial_path), platform::LockWait::try_once);
  if (!locked) return std::unexpected(locked.error());
  if (locked->first != platform::FileLock::Outcome::acquired) return std::optional<platform::FileLock>();
  locked->second.remove_when_done();
  return std::optional<platform::FileLock>(std::move(locked->second));
}

std::expected<DownloadRegistration, std::string> register_download(const std::shared_ptr<DownloadControlState>& state,
                                                                    const std::string& key, std::string_view model_id,
                                                                    const std::filesystem::path& partial_path,
                                                                    QueuedDownload* queued) {
  // The filesystem work for the identity is done before taking the map lock.
  auto identity = partial_identity(partial_path);
  auto folder = sanitize_name(model_id);
  // A queued call keeps what reached it while it waited.
  auto control = queued ? queued->control_ : std::make_shared<ControlState>();
  // Declared outside the lambda so the acquired file lock can be handed to the registration after
  // the map lock is released.
  platform::FileLock partial_lock;
  auto outcome = with_lock(*state, [&]() -> std::expected<void, std::string> {
    if (state->deleting.contains(folder)) return std::unexpected(std::string(kModelBeingDeleted));
    if (state->entries.contains(key)) return std::unexpected(std::string(kDuplicateDownload));
    // Linear scan by identity: the same file reached under two keys or two spellings is still one
    // writer.
    for (const auto& [k, entry] : state->entries) {
      if (entry.partial_path == identity) return std::unexpected(std::string(kDuplicateDownload));
    }
    // Another process's download, or an import placing the same file.
    auto locked = lock_partial(partial_path);
    if (!locked) return std::unexpected(fmt::format("锁定临时文件失败：{}", locked.error()));
    if (!*locked) return std::unexpected(std::string(kDuplicateDownload));
    partial_lock = std::move(**locked);
    state->entries.emplace(key,
                           DownloadControlState::Entry{control, folder, identity, queued ? queued->call_ : ++state->next_call});
    // In the same step, so a cancel finds the call either waiting or registered.
    if (queued) queued->leave_locked();
    return {};
  });
  // Two layers: the outer error means the state was unusable, the inner one is a refusal from the
  // lambda.
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  DownloadRegistration registration(state, key, std::move(control));
  registration.partial_lock_ = std::move(partial_lock);
  return registration;
}

std::expected<void, std::string> pause_download(DownloadControlState& state, const std::string& key) {
  auto found = with_lock(state, [&] {
    bool any = false;
    if (auto it = state.entries.find(key); it != state.entries.end()) {
      it->second.control->write(kPaused);
      any = true;
    }
    auto [first, last] = state.waiting.equal_range(key);
    // `any = true` sits in the increment clause, so each queued call that is visited counts as
    // found.
    for (auto it = first; it != last; ++it, any = true) it->second.control->write(kPaused);
    return any;
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("没有找到正在下载的任务"));
  return {};
}

std::expected<std::string, std::string> download_state_text(DownloadControlState& state, const std::string& key) {
  return with_lock(state, [&]() -> std::string {
    const ControlState* control = nullptr;
    std::uint64_t newest = 0;
    if (auto it = state.entries.find(key); it != state.entries.end()) {
      control = it->second.control.get();
      newest = it->second.call;
    }
    auto [first, last] = state.waiting.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // Keeps the control with the highest call number. For example, a running call 3 and a queued
      // call 5 report the queued one's state.
      if (!control || it->second.call > newest) {
        control = it->second.control.get();
        newest = it->second.call;
      }
    }
    if (!control) return "idle";
    switch (control->read()) {
      case kDownloading:
        return "downloading";
      case kPaused:
        return "paused";
      // The only other stored value is kCancelled.
      default:
        return "cancelled";
    }
  });
}

std::expected<void, std::string> cancel_download(DownloadControlState& state, const std::string& key) {
  std::vector<DownloadControlState::AnswerCancelled> answers;
  auto done = with_lock(state, [&] {
    auto it = state.entries.find(key);
    // A key with neither entry nor waiting call still returns success.
    if (it != state.entries.end()) it->second.control->write(kCancelled);
    auto [first, last] = state.waiting.equal_range(key);
    for (auto q = first; q != last; ++q) q->second.control->write(kCancelled);
    take_answers(state, [&](const auto& entry) { return entry.first == key; }, answers);
  });
  // The answers run after the lock is released, and only after the waiting calls were removed from
  // the map.
  answer_cancelled(answers);
  return done;
}

std::expected<bool, std::string> delete_unowned_partial(DownloadControlState& state,
                                                        const std::filesystem::path& partial_path) {
  auto identity = partial_identity(partial_path);
  // The unlink happens under the lock: otherwise a download could register and start writing
  // the file between the ownership check and the deletion.
  return with_lock(state, [&] {
    for (const auto& [k, entry] : state.entries) {
      // A download of this process writes the file, so it is left to that download.
      if (entry.partial_path == identity) return true;
    }
    // Held while deleting, so a download of another process cannot start on it meanwhile.
    auto locked = lock_partial(partial_path);
    // `locked` stays held until the lambda returns, so the removal below happens under the file
    // lock as well.
    if (locked && !*locked) return true;
    std::error_code ec;
    // Removal errors, including a missing file, are ignored. false means only that no owner was
    // found.
    std::filesystem::remove(partial_path, ec);
    return false;
  });
}

ModelDeletionGuard::ModelDeletionGuard(std::shared_ptr<DownloadControlState> state, std::string model_folder)
    : state_(std::move(state)), model_folder_(std::move(model_folder)) {}

// The moved-from guard keeps a null state_, so its reset() does nothing.
ModelDeletionGuard::ModelDeletionGuard(ModelDeletionGuard&& other) noexcept
    : state_(std::move(other.state_)), model_folder_(std::move(other.model_folder_)) {}

ModelDeletionGuard& ModelDeletionGuard::operator=(ModelDeletionGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own count is given back before it takes over `other`'s.
    reset();
    state_ = std::move(other.state_);
    model_folder_ = std::move(other.model_folder_);
  }
  return *this;
}

ModelDeletionGuard::~ModelDeletionGuard() { reset(); }

void ModelDeletionGuard::reset() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  // Unlike the other operations, this runs even on an unusable state, so the mark does not outlive
  // the guard.
  std::lock_guard lock(state->mutex);
  auto it = state->deleting.find(model_folder_);
  // Erased at zero, so the contains() checks in enqueue and register_download see the folder as
  // free again.
  if (it != state->deleting.end() && --it->second <= 0) state->deleting.erase(it);
}

std::expected<ModelDeletionGuard, std::string> begin_model_deletion(const std::shared_ptr<DownloadControlState>& state,
                                                                    std::string_view model_id) {
  auto folder = sanitize_name(model_id);
  std::vector<DownloadControlState::AnswerCancelled> answers;
  auto done = with_lock(*state, [&] {
    // operator[] starts the counter at 0. Two overlapping deletions give 2, and the folder stays
    // marked until both guards are gone.
    ++state->deleting[folder];
    for (auto& [k, entry] : state->entries) {
      if (entry.model_folder == folder) entry.control->write(kCancelled);
    }
    for (auto& [k, queued] : state->waiting) {
      if (queued.model_folder == folder) queued.control->write(kCancelled);
    }
    // Queued calls of the folder that carry a callback leave and are answered after the lock, as
    // in cancel_download.
    take_answers(*state, [&](const auto& entry) { return entry.second.model_folder == folder; }, answers);
  });
  answer_cancelled(answers);
  // The lambda did not run, so no count was added and no guard is returned.
  if (!done) return std::unexpected(done.error());
  return ModelDeletionGuard(state, std::move(folder));
}

std::expected<bool, std::string> model_has_downloads(DownloadControlState& state, std::string_view model_id) {
  auto folder = sanitize_name(model_id);
  return with_lock(state, [&] {
    // Only registered downloads count; calls still waiting do not.
    for (const auto& [k, entry] : state.entries) {
      if (entry.model_folder == folder) return true;
    }
    return false;
  });
}

std::expected<bool, std::string> model_is_being_deleted(DownloadControlState& state, std::string_view model_id) {
  auto folder = sanitize_name(model_id);
  return with_lock(state, [&] { return state.deleting.contains(folder); });
}

}  // namespace kembry::models
