#pragma once
// Swapping a prepared folder in as an environment's runtime, keeping the previous runtime and
// its environment.json/version.txt until the new ones are in place. Only what this run moved is
// ever put back, so a failed install never replaces a good runtime with an older backup.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json_text.hpp"
#include "engines/file_ops.hpp"
#include "engines/layout.hpp"
#include "engines/platform_rules.hpp"
#include "platform/file_lock.hpp"

namespace kembry::engines {

inline constexpr std::string_view kEnvironmentBusyMessage = "该环境正在安装或导入，请等待当前任务完成后再试。";

// One install or import per environment folder, in this process and across processes: an
// exclusive lock on the folder's lock file (platform/file_lock.hpp), which a second holder
// refuses even in the same process and which dies with its process.
class EnvironmentLock {
 public:
  // The folder must exist. Refused with kEnvironmentBusyMessage when another run holds it.
  static std::expected<EnvironmentLock, std::string> acquire(const std::filesystem::path& environment_folder);

 private:
  explicit EnvironmentLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

struct SwapMessages {
  std::string restore_backup;  // "恢复上次更新备份失败：{}"
  std::string remove_backup;   // "清理旧备份失败：{}"
  std::string move_runtime;    // "备份当前 runtime 失败：{}"
  std::string install_ready;   // "切换 runtime 目录失败：{}"
};

// The swap, in an order a process end at any instant leaves readable:
//   describe(): the new build's environment.json and version.txt are written into the prepared
//               folder, so the build and its description arrive together in one rename;
//   swap_in():  runtime → backup, prepared folder → runtime;
//   publish():  the runtime's pair is copied to the environment folder, where readers look;
//   commit():   the backup goes.
// A runtime that carries its own pair is described by it (description_folder); recover() on the
// next run, and settle_environment() on the next listing, finish or undo what a dead process left.
class RuntimeSwap {
 public:
  RuntimeSwap(FileOps& ops, std::filesystem::path environment_folder, SwapMessages messages,
              const PlatformRules& rules = host_rules());

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path runtime() const { return folder_ / kRuntimeFolder; }
  std::filesystem::path backup() const { return folder_ / kBackupFolder; }
  std::filesystem::path discard() const { return folder_ / kDiscardFolder; }
  // Where a path inside the prepared folder will be once it is the runtime.
  std::filesystem::path in_runtime(const std::filesystem::path& ready, const std::filesystem::path& inside) const;

  // Under the lock, before anything is staged, for what a process that ended mid-swap left:
  // a runtime missing beside a backup gets the backup back; a runtime without a server beside
  // a backup with one is set aside and the backup goes back; a runtime carrying its own pair has
  // it copied to the folder. Only then (`full`) does a backup beside a whole runtime go, with
  // any set-aside runtime. Temporaries of the folder's pair are removed first.
  std::expected<void, std::string> recover(bool full = true);

  // Removes leftover staging folders (".staging-{version}-{pid}", ".import-staging-{seconds}-{pid}",
  // nothing of another shape). Called under the lock, after every check. A failure to remove
  // `own` (the name this run is about to use) is returned; others are left for a later run.
  std::expected<void, std::error_code> sweep_staging(const std::filesystem::path& own);

  std::expected<void, ManifestWriteError> describe(const std::filesystem::path& ready, const json& manifest,
                                                   std::string_view version);
  // On failure the runtime is back in place.
  std::expected<void, std::string> swap_in(const std::filesystem::path& ready);
  std::expected<void, ManifestWriteError> publish();

  // After a failure: undoes exactly what this run did (the folder's pair back, the new runtime
  // set aside, the own backup back, the set-aside runtime removed).
  void rollback();
  // After success: the backup goes.
  void commit();
  // commit() when the run succeeded, else rollback().
  void finish(bool succeeded) { succeeded ? commit() : rollback(); }

 private:
  FileOps& ops_;
  std::filesystem::path folder_;
  SwapMessages messages_;
  const PlatformRules& rules_;
  bool moved_runtime_ = false;  // this run renamed runtime → backup
  bool installed_new_ = false;  // this run renamed its folder → runtime
  std::optional<ManifestSnapshot> manifest_before_;
};

// For readers: when the folder shows what a process that ended mid-swap leaves (a backup, a
// runtime whose own pair the folder lacks, temporaries of the pair) and no run holds the folder,
// recover(false) settles it. Renames and small files only: removing an old build is left to
// the next install. Failures leave the folder as it was for the next run.
void settle_environment(FileOps& ops, const std::filesystem::path& environment_folder,
                        const PlatformRules& rules = host_rules());

struct InstallStartTexts {
  std::string_view create_folder;  // "创建环境目录失败：{}"
  std::string_view sweep_staging;  // "清理临时目录失败：{}"
  // When set, a folder that is the official one under another name is refused with this text.
  std::string_view official_refused = {};
};

// The start of every install or import into an environment folder: the folder is made and
// locked for this run, a swap an earlier run left half-done is finished, and leftover staging
// folders go. `under_lock` runs once the lock is held and before any leftover is touched (the
// checks a second install must not repeat). `staging` (the folder's `staging_name`) is not made.
struct InstallStart {
  EnvironmentLock lock;
  RuntimeSwap swap;
  std::filesystem::path staging;
};
std::expected<InstallStart, std::string> start_install(FileOps& ops, const std::filesystem::path& environment_folder,
                                                       SwapMessages messages, const PlatformRules& rules,
                                                       std::string_view staging_name, InstallStartTexts texts,
                                                       const std::function<std::expected<void, std::string>()>& under_lock = {});

}  // namespace kembry::engines
