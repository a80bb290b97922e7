#include "engines/leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "engines/layout.hpp"
#include "engines/runtime_swap.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool version_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_version_char);
}

// "{head}-{pid}" with a decimal pid, the head checked by `head_ok`.
template <class HeadOk>
bool ends_with_pid(std::string_view rest, HeadOk head_ok) {
  auto dash = rest.rfind('-');
  return dash != std::string_view::npos && digits(rest.substr(dash + 1)) && head_ok(rest.substr(0, dash));
}

bool real_folder(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool absent(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// A custom-{n} folder as the import leaves it when its process ends before the manifest:
// the staging folder, perhaps the moved runtime, the lock file and the temporary of a manifest
// that was being written, nothing else.
bool unfinished_custom_import(const fs::path& folder) {
  if (!absent(folder / kManifestFile) || !real_folder(folder / kCustomStagingFolder)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    auto name = it->path().filename().native();
    if (name != kCustomStagingFolder && name != kRuntimeFolder && name != kLockFile && !is_manifest_temp_name(name)) {
      return false;
    }
  }
  return !ec;
}

}  // namespace

bool is_custom_id(std::string_view id) {
  if (id.size() <= kCustomPrefix.size() || !id.starts_with(kCustomPrefix)) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_staging_name(std::string_view name) {
  if (name.starts_with(kImportStagingPrefix)) {
    return ends_with_pid(name.substr(kImportStagingPrefix.size()),
                         [](std::string_view seconds) { return digits(seconds) || seconds == "unknown"; });
  }
  if (name.starts_with(kStagingPrefix)) return ends_with_pid(name.substr(kStagingPrefix.size()), version_chars);
  return false;
}

std::string deleting_name(std::string_view custom_id) { return std::string(kDeletingPrefix) + std::string(custom_id); }

bool is_deleting_name(std::string_view name) {
  return name.starts_with(kDeletingPrefix) && is_custom_id(name.substr(kDeletingPrefix.size()));
}

void sweep_custom_leftovers(FileOps& ops, const fs::path& root) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool custom_folder = name.starts_with(kCustomPrefix) && digits(std::string_view(name).substr(kCustomPrefix.size()));
    if ((is_deleting_name(name) || custom_folder) && real_folder(it->path())) candidates.push_back(it->path());
  }
  for (const auto& folder : candidates) {
    if (!is_deleting_name(folder.filename().string()) && !unfinished_custom_import(folder)) continue;
    // Held until the folder is gone: an owner still at work keeps its lock and its folder.
    auto lock = EnvironmentLock::acquire(folder);
    if (!lock) continue;
    if (!is_deleting_name(folder.filename().string()) && !unfinished_custom_import(folder)) continue;
    (void)ops.remove_all(folder);
  }
}

}  // namespace kembry::engines
