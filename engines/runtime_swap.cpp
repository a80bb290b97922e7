#include "engines/runtime_swap.hpp"

#include <fmt/format.h>

#include "engines/discovery.hpp"
#include "engines/leftovers.hpp"
#include "engines/platform_rules.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

std::expected<EnvironmentLock, std::string> EnvironmentLock::acquire(const fs::path& folder) {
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

std::expected<void, std::string> RuntimeSwap::recover() {
  bool has_runtime = exists_no_follow(runtime());
  bool has_backup = exists_no_follow(backup());
  if (!has_runtime && has_backup) {
    if (auto e = ops_.rename(backup(), runtime())) {
      return std::unexpected(fmt::format(fmt::runtime(messages_.restore_backup), error_text(e)));
    }
  } else if (has_runtime && has_backup) {
    if (!find_llama_server(runtime(), rules_) && find_llama_server(backup(), rules_)) {
      if (auto e = ops_.remove_all(runtime())) {
        return std::unexpected(fmt::format(fmt::runtime(messages_.restore_backup), error_text(e)));
      }
      if (auto e = ops_.rename(backup(), runtime())) {
        return std::unexpected(fmt::format(fmt::runtime(messages_.restore_backup), error_text(e)));
      }
    } else if (auto e = ops_.remove_all(backup())) {
      return std::unexpected(fmt::format(fmt::runtime(messages_.remove_backup), error_text(e)));
    }
  }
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
    if (e && path.filename() == own.filename()) return std::unexpected(e);
  }
  if (exists_no_follow(own)) {
    if (auto e = ops_.remove_all(own)) return std::unexpected(e);
  }
  return {};
}

std::expected<void, std::string> RuntimeSwap::swap_in(const fs::path& ready) {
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
    if (moved_runtime_ && !ops_.rename(backup(), runtime())) moved_runtime_ = false;
    return std::unexpected(fmt::format(fmt::runtime(messages_.install_ready), error_text(e)));
  }
  installed_new_ = true;
  ops_.sync_directory(folder_);
  return {};
}

std::expected<void, ManifestWriteError> RuntimeSwap::write_manifest(const json& manifest, std::string_view version) {
  manifest_before_ = take_manifest_snapshot(folder_);
  return write_manifest_pair(ops_, folder_, manifest, version);
}

void RuntimeSwap::rollback() {
  if (installed_new_) {
    (void)ops_.remove_all(runtime());
    installed_new_ = false;
  }
  if (moved_runtime_) {
    (void)ops_.rename(backup(), runtime());
    moved_runtime_ = false;
  }
  if (manifest_before_) {
    restore_manifest_snapshot(ops_, folder_, *manifest_before_);
    manifest_before_.reset();
  }
  ops_.sync_directory(folder_);
}

void RuntimeSwap::commit() {
  if (moved_runtime_ || exists_no_follow(backup())) (void)ops_.remove_all(backup());
  moved_runtime_ = false;
  installed_new_ = false;
  manifest_before_.reset();
}

std::expected<InstallStart, std::string> start_install(FileOps& ops, const fs::path& environment_folder,
                                                       SwapMessages messages, const PlatformRules& rules,
                                                       std::string_view staging_name, InstallStartTexts texts,
                                                       const std::function<std::expected<void, std::string>()>& under_lock) {
  if (auto e = ops.create_directories(environment_folder)) {
    return std::unexpected(fmt::format(fmt::runtime(texts.create_folder), error_text(e)));
  }
  if (!texts.official_refused.empty() && is_official_folder(environment_folder.parent_path(), environment_folder)) {
    return std::unexpected(std::string(texts.official_refused));
  }
  auto lock = EnvironmentLock::acquire(environment_folder);
  if (!lock) return std::unexpected(lock.error());
  if (under_lock) {
    if (auto r = under_lock(); !r) return std::unexpected(r.error());
  }
  InstallStart start{std::move(*lock), RuntimeSwap(ops, environment_folder, std::move(messages), rules),
                     environment_folder / staging_name};
  if (auto r = start.swap.recover(); !r) return std::unexpected(r.error());
  if (auto r = start.swap.sweep_staging(start.staging); !r) {
    return std::unexpected(fmt::format(fmt::runtime(texts.sweep_staging), error_text(r.error())));
  }
  return start;
}

}  // namespace kembry::engines
