/*
 * Keeps each environment folder's layout: it recognises the official folder, cleans version text,
 * and keeps the environment.json and version.txt pair consistent. The pair is written through
 * FileOps::replace_file one file at a time, manifest first. A snapshot taken beforehand with
 * take_manifest_snapshot lets restore_manifest_snapshot put back, or delete, each file after a
 * later step fails. When runtime/ holds its own pair of regular files, runtime_pair and
 * description_folder prefer it over the folder's copy, and copy_manifest_pair brings the folder's
 * copy into line. Temporaries left by interrupted writes are found by exact name and removed only
 * when they are regular files.
 */
#include "engines/layout.hpp"

#include <algorithm>
#include <vector>

#include "engines/platform_rules.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

bool is_official_folder(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  // equivalent compares file identity, so a link to the official folder, or a differently cased
  // name on a case-insensitive volume, matches; an error such as a missing path counts as no match
  // and falls through.
  if (fs::equivalent(folder, root / kOfficialFolder, ec)) return true;
  fs::path resolved = fs::canonical(folder, ec);
  // canonical resolves links first, so the name compared is that of the real folder; a llama.cpp
  // folder in any letter case matches, even one outside the root.
  return !ec && ascii_iequals(resolved.filename().string(), kOfficialFolder);
}

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::string sanitize_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    // "v1.2 (beta)/x" becomes "v1.2betax"; input with no allowed character gives an empty string.
    if (is_version_char(c)) out += c;
  }
  return out;
}

ManifestSnapshot take_manifest_snapshot(const fs::path& folder) {
  ManifestSnapshot s;
  // An absent or unreadable file stays nullopt, which restore_manifest_snapshot later treats as
  // "remove".
  if (auto bytes = read_file_bytes(folder / kManifestFile)) s.manifest = std::move(*bytes);
  if (auto bytes = read_file_bytes(folder / kVersionFile)) s.version = std::move(*bytes);
  return s;
}

void restore_manifest_snapshot(FileOps& ops, const fs::path& folder, const ManifestSnapshot& s) {
  auto put_back = [&](std::string_view name, const std::optional<std::string>& bytes) {
    // Both branches drop their errors, since restoring returns nothing to report them with.
    if (bytes) {
      (void)ops.replace_file(folder / name, *bytes);
    } else {
      std::error_code ec;
      // A file absent from the snapshot is removed, so a pair first written by a failed step does
      // not outlive it.
      fs::remove(folder / name, ec);
    }
  };
  put_back(kManifestFile, s.manifest);
  put_back(kVersionFile, s.version);
}

namespace {
// Whether the runtime carries its own description: both files, as plain files.
bool has_own_pair(const fs::path& runtime) {
  std::error_code ec;
  // symlink_status does not follow links, so a link named environment.json does not count as the
  // runtime's own file.
  return fs::is_regular_file(fs::symlink_status(runtime / kManifestFile, ec)) &&
         fs::is_regular_file(fs::symlink_status(runtime / kVersionFile, ec));
}
}  // namespace

std::optional<ManifestSnapshot> runtime_pair(const fs::path& folder) {
  const fs::path runtime = folder / kRuntimeFolder;
  if (!has_own_pair(runtime)) return std::nullopt;
  auto manifest = read_file_bytes(runtime / kManifestFile);
  auto version = read_file_bytes(runtime / kVersionFile);
  // The files can vanish, or fail to read, between the check and the read; either case reports no
  // pair.
  if (!manifest || !version) return std::nullopt;
  return ManifestSnapshot{std::move(*manifest), std::move(*version)};
}

fs::path description_folder(const fs::path& folder) {
  const fs::path runtime = folder / kRuntimeFolder;
  return has_own_pair(runtime) ? runtime : folder;
}

bool is_manifest_temp_name(std::string_view name) {
  std::string_view rest;
  for (std::string_view file : {kManifestFile, kVersionFile}) {
    // For "version.txt.tmp-123-4" the name and ".tmp-" match, and rest becomes "123-4" after
    // skipping the five characters of ".tmp-".
    if (name.starts_with(file) && name.substr(file.size()).starts_with(".tmp-")) {
      rest = name.substr(file.size() + 5);
      break;
    }
  }
  auto dash = rest.find('-');
  if (rest.empty() || dash == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Both parts must be non-empty runs of decimal digits: "123-" fails on its empty second part,
  // and "12-3-4" fails because "3-4" holds a dash.
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

namespace {
std::vector<fs::path> manifest_temps(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_manifest_temp_name(it->path().filename().native()) &&
        fs::is_regular_file(fs::symlink_status(it->path(), ec))) {
      out.push_back(it->path());
    }
    // The error is cleared after a failed symlink_status, because the loop condition would
    // otherwise stop at the first such failure.
    ec.clear();
  }
  return out;
}
}  // namespace

void sweep_manifest_temps(const fs::path& folder) {
  for (const auto& p : manifest_temps(folder)) {
    std::error_code ec;
    // Removal errors are ignored, and the file stays for a later sweep.
    fs::remove(p, ec);
  }
}

bool has_manifest_temps(const fs::path& folder) { return !manifest_temps(folder).empty(); }

std::expected<void, ManifestWriteError> copy_manifest_pair(FileOps& ops, const fs::path& folder,
                                                          const ManifestSnapshot& pair) {
  ManifestSnapshot current = take_manifest_snapshot(folder);
  // Each file is rewritten only when its bytes differ from the current ones; a nullopt in pair
  // leaves that file untouched, neither written nor removed.
  if (pair.manifest && current.manifest != pair.manifest) {
    // An error here returns before version.txt is touched, and the step names which file failed.
    if (auto e = ops.replace_file(folder / kManifestFile, *pair.manifest)) {
      return std::unexpected(ManifestWriteError{ManifestWriteError::Step::manifest, e});
    }
  }
  if (pair.version && current.version != pair.version) {
    if (auto e = ops.replace_file(folder / kVersionFile, *pair.version)) {
      return std::unexpected(ManifestWriteError{ManifestWriteError::Step::version, e});
    }
  }
  return {};
}

std::expected<void, ManifestWriteError> write_manifest_pair(FileOps& ops, const fs::path& folder, const json& manifest,
                                                           std::string_view version) {
  if (auto e = ops.replace_file(folder / kManifestFile, to_pretty_json(manifest))) {
    return std::unexpected(ManifestWriteError{ManifestWriteError::Step::manifest, e});
  }
  // version.txt gets a trailing newline, so "b1234" is written as "b1234\n".
  if (auto e = ops.replace_file(folder / kVersionFile, std::string(version) + "\n")) {
    return std::unexpected(ManifestWriteError{ManifestWriteError::Step::version, e});
  }
  return {};
}

json read_manifest_object(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / kManifestFile, ec)) return json::object();
  auto bytes = read_file_bytes(folder / kManifestFile);
  // Text that is not valid UTF-8 is refused before parsing, so the parser never sees it.
  if (!bytes || !text::is_valid_utf8(*bytes)) return json::object();
  try {
    json value = parse_manifest_text(*bytes);
    return value.is_object() ? value : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

std::optional<std::string> manifest_text(const json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kembry::engines
