/*
 * Walks unpacked trees whose layout varies from build to build. Each folder's entries are read as
 * a snapshot before any of them are acted on, then handled depth-first. The server search accepts
 * a link only if it resolves to a regular file inside the top folder. The library walks skip links
 * to folders and either ignore unreadable folders or report them. Copies replace a link at the
 * target instead of writing through it, and the server gets its execute bits.
 */
#include "engines/discovery.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

// One folder's entries in listing order, read before anything is done with them.
std::expected<std::vector<fs::directory_entry>, std::error_code> list_folder(const fs::path& folder) {
  // Any error, whether on opening or while advancing, abandons the whole listing, so callers never
  // act on a partial folder.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    out.push_back(*it);
  }
  if (ec) return std::unexpected(ec);
  return out;
}

// Uses symlink_status, so a link to a folder is not a real folder and is never descended into.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// `top` stays the original root through the recursion, so a link deep in the tree is still judged
// against the whole tree.
std::optional<fs::path> find_below(const fs::path& folder, const fs::path& top, const PlatformRules& rules) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    std::error_code ec;
    auto own = fs::symlink_status(entry.path(), ec);
    if (ec) continue;
    std::string name = text::path_text(entry.path().filename());
    if (fs::is_symlink(own)) {
      // A link with the server's name is returned only if it resolves to a regular file inside
      // `top`; otherwise the search moves on.
      if (is_server_name(rules, name) && resolves_inside(entry.path(), top)) return entry.path();
      continue;
    }
    if (fs::is_directory(own)) {
      if (auto found = find_below(entry.path(), top, rules)) return found;
      continue;
    }
    if (is_server_name(rules, name)) return entry.path();
  }
  return std::nullopt;
}

void collect_below(const fs::path& folder, std::vector<fs::path>& out, const PlatformRules& rules) {
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (is_real_folder(entry.path())) {
      collect_below(entry.path(), out, rules);
      continue;
    }
    std::error_code ec;
    // A link to a folder is skipped, while a link to a file falls through and is kept if its name
    // matches.
    if (fs::is_symlink(fs::symlink_status(entry.path(), ec)) && fs::is_directory(fs::status(entry.path(), ec))) {
      continue;
    }
    if (is_library_name(rules, text::path_text(entry.path().filename()))) out.push_back(entry.path());
  }
}

// A link standing at the target is replaced, never written through.
std::error_code copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A link at the target is removed first so that copy_file replaces the link itself rather than
  // its target. Errors of this check and removal are cleared, so only the copy's own error is
  // reported.
  if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

// Every library below `folder`, walked in full before anything is copied so the count does not
// depend on whether the walk meets the copies again.
std::expected<void, std::string> libraries_below(const fs::path& folder, std::vector<fs::path>& out,
                                                 const PlatformRules& rules) {
  // Unlike collect_below, a folder that cannot be listed fails the whole walk with its error text.
  auto entries = list_folder(folder);
  if (!entries) return std::unexpected(error_text(entries.error()));
  for (const auto& entry : *entries) {
    if (is_real_folder(entry.path())) {
      if (auto r = libraries_below(entry.path(), out, rules); !r) return r;
      continue;
    }
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(entry.path(), ec)) && fs::is_directory(fs::status(entry.path(), ec))) {
      continue;
    }
    if (is_library_name(rules, text::path_text(entry.path().filename()))) out.push_back(entry.path());
  }
  return {};
}

}  // namespace

// Both sides are canonicalised, so links and ".." are resolved first. For a real path /t/a/b and
// root /t the relative path is "a/b", which is inside; /u/x gives "../u/x", which is outside; an
// empty result also counts as outside.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(fs::status(real, ec))) return false;
  auto root = fs::canonical(folder, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::optional<fs::path> find_llama_server(const fs::path& folder, const PlatformRules& rules) {
  return find_below(folder, folder, rules);
}

void collect_dll_files(const fs::path& folder, std::vector<fs::path>& out, const PlatformRules& rules) {
  collect_below(folder, out, rules);
}

std::expected<std::uint64_t, std::string> copy_cuda_dlls(const fs::path& source, const fs::path& target,
                                                         const PlatformRules& rules) {
  std::vector<fs::path> found;
  collect_dll_files(source, found, rules);
  // An empty result is an error, since the caller expects at least one library.
  if (found.empty()) return std::unexpected(std::string("CUDA cudart ZIP 中没有找到任何 DLL 文件。"));
  for (const auto& dll : found) {
    if (!dll.has_filename()) return std::unexpected(std::string("CUDA DLL 文件名无效。"));
    if (auto e = copy_replacing(dll, target / dll.filename())) {
      return std::unexpected(
          fmt::format("复制 CUDA DLL {} 失败：{}", text::path_text(dll.filename()), error_text(e)));
    }
  }
  return found.size();
}

std::expected<void, std::string> copy_runtime_dlls(const fs::path& source, const fs::path& executable_folder,
                                                   std::uint64_t& counter, const std::string& copy_failure,
                                                   const PlatformRules& rules) {
  std::vector<fs::path> libraries;
  if (auto r = libraries_below(source, libraries, rules); !r) return r;
  for (const auto& library : libraries) {
    if (!library.has_filename()) return std::unexpected(std::string("DLL 文件名无效"));
    fs::path target = executable_folder / library.filename();
    // A library already at its target path is not copied onto itself but is still counted.
    if (target.lexically_normal() != library.lexically_normal()) {
      if (auto e = copy_replacing(library, target)) {
        return std::unexpected(fmt::format(fmt::runtime(copy_failure), error_text(e)));
      }
    }
    ++counter;
  }
  return {};
}

void ensure_executable(const fs::path& server) {
  struct stat st;
  // Adds all three execute bits only when any of them is missing, keeping the other mode bits; a
  // failed stat or chmod leaves the file as it is.
  if (::stat(server.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0111) {
    ::chmod(server.c_str(), (st.st_mode & 07777) | 0111);
  }
}

}  // namespace kembry::engines
