#include "engines/layout.hpp"

#include "engines/platform_rules.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

bool is_official_folder(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  if (fs::equivalent(folder, root / kOfficialFolder, ec)) return true;
  fs::path resolved = fs::canonical(folder, ec);
  return !ec && ascii_iequals(resolved.filename().string(), kOfficialFolder);
}

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::string sanitize_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (is_version_char(c)) out += c;
  }
  return out;
}

ManifestSnapshot take_manifest_snapshot(const fs::path& folder) {
  ManifestSnapshot s;
  if (auto bytes = read_file_bytes(folder / kManifestFile)) s.manifest = std::move(*bytes);
  if (auto bytes = read_file_bytes(folder / kVersionFile)) s.version = std::move(*bytes);
  return s;
}

void restore_manifest_snapshot(FileOps& ops, const fs::path& folder, const ManifestSnapshot& s) {
  auto put_back = [&](std::string_view name, const std::optional<std::string>& bytes) {
    if (bytes) {
      (void)ops.replace_file(folder / name, *bytes);
    } else {
      std::error_code ec;
      fs::remove(folder / name, ec);
    }
  };
  put_back(kManifestFile, s.manifest);
  put_back(kVersionFile, s.version);
}

std::expected<void, ManifestWriteError> write_manifest_pair(FileOps& ops, const fs::path& folder, const json& manifest,
                                                           std::string_view version) {
  if (auto e = ops.replace_file(folder / kManifestFile, to_pretty_json(manifest))) {
    return std::unexpected(ManifestWriteError{ManifestWriteError::Step::manifest, e});
  }
  if (auto e = ops.replace_file(folder / kVersionFile, std::string(version) + "\n")) {
    return std::unexpected(ManifestWriteError{ManifestWriteError::Step::version, e});
  }
  return {};
}

json read_manifest_object(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / kManifestFile, ec)) return json::object();
  auto bytes = read_file_bytes(folder / kManifestFile);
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
