#pragma once
// Putting an unpacked update in place: each top-level entry of the staged folder replaces the
// entry of the same name in the install folder, and what it replaces is kept in a backup
// folder until every entry is in. Entries the update does not name stay as they are, so a
// program kept in a shared folder never takes its neighbours with it.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace kembry::updater {

// The file operations of an install; tests replace them to make one fail.
class InstallFiles {
 public:
  virtual ~InstallFiles() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Whether this process may create, rename and remove entries in `folder`.
  virtual bool writable(const std::filesystem::path& folder);
};

std::shared_ptr<InstallFiles> real_install_files();

struct SwapError {
  std::string text;
  bool backup_kept = false;  // the previous files could not all be put back: keep the backup
};

// Moves every entry of `staged` into `install`, `last` (the program) after all others, moving
// each entry it replaces into `backup` (an empty folder on the same file system). When a move
// fails, everything moved so far goes back where it was and the cause is reported; if even that
// fails, the error says that the previous files are left in `backup`.
std::expected<void, SwapError> swap_into_install(const std::filesystem::path& staged,
                                                 const std::filesystem::path& install,
                                                 const std::filesystem::path& backup, const std::string& last,
                                                 InstallFiles& files);

}  // namespace kembry::updater
