/*
 * Swaps a freshly staged runtime folder into an environment folder, keeping the previous one as a
 * backup until the caller commits or rolls back. start_install creates the folder and takes the
 * lock file. It then lets recover repair any swap a previous run left half done and clears orphan
 * staging folders. RuntimeSwap expects describe on the staged folder, then swap_in, then publish,
 * and rollback undoes them from the flags they set. settle_environment does a light recovery
 * outside installs when the lock is free.
 */
#include "engines/runtime_swap.hpp"

#include <fmt/format.h>

#include "engines/discovery.hpp"
#include "engines/leftovers.hpp"
#include "engines/platform_rules.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

std::expected<EnvironmentLock, std::string> EnvironmentLock::acquire(const fs::path& folder) {
  // try_once makes a busy folder fail at once with the busy message instead of waiting; a lock
  // file that cannot be made gives its own error.
  auto locked = platform::FileLock::acquire(folder / kLockFile, platform::LockWait::try_once);
  if (!locked) return std::unexpected(fmt::format("创建环境锁文件失败：{}", locked.error()));
  if (locked->first != platform::FileLock::Outcome::acquired) return std::unexpected(std::string(kEnvironmentBusyMessage));
  return EnvironmentLock(std::move(locked->second));
}

RuntimeSwap::RuntimeSwap(FileOps& ops, fs::path folder, SwapMessages messages, const PlatformRules& rules)
    : ops_(ops), folder_(std::move(folder)), messages_(std::move(messages)), rules_(rules) {}

namespace {
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

fs::path RuntimeSwap::in_runtime(const fs::path& ready, const fs::path& inside) const {
  // With ready "/s/runtime" and inside "/s/runtime/bin/llama-server", the result is runtime() /
  // "bin/llama-server".
  return runtime() / inside.lexically_relative(ready);
}

std::expected<void, std::string> RuntimeSwap::recover(bool full) {
  auto failed = [](const std::string& message, const std::error_code& e) {
    return std::unexpected(fmt::format(fmt::runtime(message), error_text(e)));
  };
  sweep_manifest_temps(folder_);
  // Checked without following links, so a dangling link still counts as present.
  bool has_runtime = exists_no_follow(runtime());
  bool has_backup = exists_no_follow(backup());
  if (!has_runtime && has_backup) {
    // Ended between the renames: the folder's pair still describes the backup.
    if (auto e = ops_.rename(backup(), runtime())) return failed(messages_.restore_backup, e);
    has_backup = false;
  } else if (has_runtime && has_backup && !find_llama_server(runtime(), rules_) && find_llama_server(backup(), rules_)) {
    // A runtime cut short beside a whole backup: set aside by a rename, then the backup back.
    if (exists_no_follow(discard())) {
      // A light recovery stops before touching an existing discard folder, leaving runtime and
      // backup as they are for a full recovery.
      if (!full) return {};
      if (auto e = ops_.remove_all(discard())) return failed(messages_.restore_backup, e);
    }
    if (auto e = ops_.rename(runtime(), discard())) return failed(messages_.restore_backup, e);
    if (auto e = ops_.rename(backup(), runtime())) return failed(messages_.restore_backup, e);
    has_backup = false;
  }
  // A runtime that carries its own pair is the one it describes (it arrived with it in one
  // rename); the folder's copy follows before any older build may go.
  if (auto pair = runtime_pair(folder_)) {
    if (auto w = copy_manifest_pair(ops_, folder_, *pair); !w) return failed(messages_.restore_backup, w.error().error);
  }
  // A light recovery keeps backup and discard; a full one removes them, only after the folder's
  // pair matches the runtime.
  if (!full) {
    ops_.sync_directory(folder_);
    return {};
  }
  if (has_backup) {
    if (auto e = ops_.remove_all(backup())) return failed(messages_.remove_backup, e);
  }
  if (auto e = ops_.remove_all(discard())) return failed(messages_.remove_backup, e);
  ops_.sync_directory(folder_);
  return {};
}

std::expected<void, std::error_code> RuntimeSwap::sweep_staging(const fs::path& own) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    // Runs under the folder's lock, which every stager holds: other staging folders are orphans.
    std::string name = it->path().filename().string();
    if (is_staging_name(name) && it->is_directory(ec) && !it->is_symlink(ec)) leftovers.push_back(it->path());
    ec.clear();
  }
  for (const auto& path : leftovers) {
    auto e = ops_.remove_all(path);
    // Failing to remove another run's orphan is ignored; only a failure on this run's own staging
    // folder is returned, and that folder is removed again below if it survived.
    if (e && path.filename() == own.filename()) return std::unexpected(e);
  }
  if (exists_no_follow(own)) {
    if (auto e = ops_.remove_all(own)) return std::unexpected(e);
  }
  return {};
}

std::expected<void, std::string> RuntimeSwap::swap_in(const fs::path& ready) {
  // A stale backup goes first so the current runtime can take the backup name, then the ready
  // folder takes the runtime name.
  if (exists_no_follow(backup())) {
    if (auto e = ops_.remove_all(backup())) {
      return std::unexpected(fmt::format(fmt::runtime(messages_.remove_backup), error_text(e)));
    }
  }
  if (exists_no_follow(runtime())) {
    if (auto e = ops_.rename(runtime(), backup())) {
      return std::unexpected(fmt::format(fmt::runtime(messages_.move_runtime), error_text(e)));
    }
    moved_runtime_ = true;
  }
  if (auto e = ops_.rename(ready, runtime())) {
    // rename returns an error code, so the flag clears only when the old runtime really went back;
    // otherwise rollback tries the same rename again.
    if (moved_runtime_ && !ops_.rename(backup(), runtime())) moved_runtime_ = false;
    return std::unexpected(fmt::format(fmt::runtime(messages_.install_ready), error_text(e)));
  }
  installed_new_ = true;
  ops_.sync_directory(folder_);
  return {};
}

std::expected<void, ManifestWriteError> RuntimeSwap::describe(const fs::path& ready, const json& manifest,
                                                             std::string_view version) {
  return write_manifest_pair(ops_, ready, manifest, version);
}

std::expected<void, ManifestWriteError> RuntimeSwap::publish() {
  auto pair = runtime_pair(folder_);
  if (!pair) {
    return std::unexpected(
        ManifestWriteError{ManifestWriteError::Step::manifest, std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  // The folder's pair is snapshotted before it is overwritten so rollback can restore it; a
  // runtime without a pair is a manifest-step missing-file error.
  manifest_before_ = take_manifest_snapshot(folder_);
  return copy_manifest_pair(ops_, folder_, *pair);
}

void RuntimeSwap::rollback() {
  if (installed_new_) {
    // The folder's pair first: until the new runtime leaves it is whole and carries its own
    // pair, so a process ending here leaves the new build, described, rather than a mix.
    if (manifest_before_) restore_manifest_snapshot(ops_, folder_, *manifest_before_);
    if (exists_no_follow(discard())) (void)ops_.remove_all(discard());
    // If the rename fails, the new runtime is deleted in place instead.
    if (ops_.rename(runtime(), discard())) (void)ops_.remove_all(runtime());
    installed_new_ = false;
  } else if (manifest_before_) {
    restore_manifest_snapshot(ops_, folder_, *manifest_before_);
  }
  manifest_before_.reset();
  if (moved_runtime_) {
    (void)ops_.rename(backup(), runtime());
    moved_runtime_ = false;
  }
  ops_.sync_directory(folder_);
  (void)ops_.remove_all(discard());
}

void RuntimeSwap::commit() {
  // The backup goes whether this swap made it or it lingered from earlier.
  if (moved_runtime_ || exists_no_follow(backup())) (void)ops_.remove_all(backup());
  moved_runtime_ = false;
  installed_new_ = false;
  manifest_before_.reset();
}

void settle_environment(FileOps& ops, const fs::path& folder, const PlatformRules& rules) {
  auto pair = runtime_pair(folder);
  bool pair_behind = false;
  if (pair) {
    ManifestSnapshot current = take_manifest_snapshot(folder);
    pair_behind = current.manifest != pair->manifest || current.version != pair->version;
  }
  // A backup beside a whole runtime is only removed by the next install; nothing to do here.
  const fs::path runtime = folder / kRuntimeFolder, backup = folder / kBackupFolder;
  // These mirror the two backup cases recover repairs: a missing runtime, or a runtime without a
  // server beside a backup that has one.
  bool backup_needed = exists_no_follow(backup) &&
                       (!exists_no_follow(runtime) || (!find_llama_server(runtime, rules) && find_llama_server(backup, rules)));
  // These checks need no lock, so a settled folder is never locked; recovery errors are dropped,
  // hence the bare "{}" messages.
  if (!pair_behind && !backup_needed && !has_manifest_temps(folder)) return;
  // Held only for this moment; a run that holds it is at work on the folder and left alone.
  auto lock = EnvironmentLock::acquire(folder);
  if (!lock) return;
  RuntimeSwap swap(ops, folder, {"{}", "{}", "{}", "{}"}, rules);
  (void)swap.recover(false);
}

std::expected<InstallStart, std::string> start_install(FileOps& ops, const fs::path& environment_folder,
                                                       SwapMessages messages, const PlatformRules& rules,
                                                       std::string_view staging_name, InstallStartTexts texts,
                                                       const std::function<std::expected<void, std::string>()>& under_lock) {
  // The folder must exist before locking because the lock file lives inside it.
  if (auto e = ops.create_directories(environment_folder)) {
    return std::unexpected(fmt::format(fmt::runtime(texts.create_folder), error_text(e)));
  }
  if (!texts.official_refused.empty() && is_official_folder(environment_folder.parent_path(), environment_folder)) {
    return std::unexpected(std::string(texts.official_refused));
  }
  auto lock = EnvironmentLock::acquire(environment_folder);
  if (!lock) return std::unexpected(lock.error());
  // under_lock runs while the lock is held and before recovery; an error from it ends the start.
  if (under_lock) {
    if (auto r = under_lock(); !r) return std::unexpected(r.error());
  }
  InstallStart start{std::move(*lock), RuntimeSwap(ops, environment_folder, std::move(messages), rules),
                     environment_folder / staging_name};
  // Full recovery clears backup and discard before the staging sweep; the returned InstallStart
  // holds the lock.
  if (auto r = start.swap.recover(); !r) return std::unexpected(r.error());
  if (auto r = start.swap.sweep_staging(start.staging); !r) {
    return std::unexpected(fmt::format(fmt::runtime(texts.sweep_staging), error_text(r.error())));
  }
  return start;
}

}  // namespace kembry::engines
