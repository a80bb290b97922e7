#include "updater/install_swap.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/json_text.hpp"

namespace kembry::updater {

namespace fs = std::filesystem;

std::error_code InstallFiles::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

bool InstallFiles::writable(const fs::path& folder) {
  // access() also answers EROFS for a read-only mount, which root's rights do not override.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::shared_ptr<InstallFiles> real_install_files() { return std::make_shared<InstallFiles>(); }

std::expected<void, SwapError> swap_into_install(const fs::path& staged, const fs::path& install,
                                                 const fs::path& backup, const std::string& last, InstallFiles& files) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(SwapError{fmt::format("cannot list the unpacked update: {}", error_text(ec))});
  std::sort(names.begin(), names.end());
  // The program goes last: until it moves, the old one with its old files is still whole.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != last; });

  struct Moved {
    std::string name;
    bool replaced;  // an old entry went to the backup
  };
  std::vector<Moved> moved;
  // Puts back as much as it can: one entry that will not move does not strand the others.
  auto put_back = [&](std::string cause) -> std::expected<void, SwapError> {
    std::error_code first_failure;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code undo;
      if (fs::exists(fs::symlink_status(install / it->name)))
        undo = files.rename(install / it->name, staged / it->name);
      if (!undo && it->replaced) undo = files.rename(backup / it->name, install / it->name);
      if (undo && !first_failure) first_failure = undo;
    }
    if (!first_failure) return std::unexpected(SwapError{std::move(cause)});
    return std::unexpected(SwapError{fmt::format("{}; the previous files could not be put back ({}) and are kept in {}",
                                                 cause, error_text(first_failure), backup.string()),
                                     true});
  };

  for (const auto& name : names) {
    const auto target = install / name;
    bool replaced = fs::exists(fs::symlink_status(target));
    if (replaced) {
      if (auto e = files.rename(target, backup / name)) {
        return put_back(fmt::format("cannot move {} aside: {}", target.string(), error_text(e)));
      }
      // Recorded before the next move, so a failure of that move still restores this entry.
      moved.push_back({name, true});
    }
    if (auto e = files.rename(staged / name, target)) {
      return put_back(fmt::format("cannot move the new {} into place: {}", target.string(), error_text(e)));
    }
    if (!replaced) moved.push_back({name, false});
  }
  return {};
}

}  // namespace kembry::updater
