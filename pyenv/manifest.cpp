/*
 * Turns a verification result and a profile row into the environment record, serializes it as
 * environment.json and reads such files back leniently. Writing goes through
 * build_transformers_manifest, then to_json, then write_transformers_manifest. Readers get an
 * object from read_manifest_object and pick single keys with manifest_text and manifest_flag,
 * which fall back to an empty string or false.
 */
#include "pyenv/manifest.hpp"

#include "platform/utf8.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

std::string version_member(const json& verification, const char* key) {
  // A missing key, a non-object input and a non-string value all give "unknown", so a partial
  // verification still yields a complete record.
  if (!verification.is_object()) return "unknown";
  auto it = verification.find(key);
  return it != verification.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

}  // namespace

TransformersEnvironmentManifest build_transformers_manifest(const json& verification, const TransformersProfile& profile,
                                                            const fs::path& python, std::optional<std::string> revision,
                                                            std::string installed_at) {
  TransformersEnvironmentManifest m;
  if (verification.is_object()) {
    auto cuda = verification.find("cuda");
    // Only a JSON boolean true counts; a number such as 1 or the string "true" leaves
    // cuda_available false.
    m.cuda_available = cuda != verification.end() && cuda->is_boolean() && cuda->get<bool>();
  }
  m.id = profile.id;
  m.installed_at = std::move(installed_at);
  m.name = profile.name;
  m.python = text::path_text(python);
  m.revision = std::move(revision);
  m.source = profile.source;
  m.torch_version = version_member(verification, "torch");
  m.torchaudio_version = version_member(verification, "torchaudio");
  m.torchvision_version = version_member(verification, "torchvision");
  m.transformers_version = version_member(verification, "transformers");
  return m;
}

json to_json(const TransformersEnvironmentManifest& m) {
  json j = json::object();
  j["cuda_available"] = m.cuda_available;
  j["default_dependency_profile"] = json_string_value(kDefaultDependencyProfile);
  j["dependencies_complete"] = true;
  j["engine"] = json_string_value("transformers");
  j["id"] = json_string_value(m.id);
  j["installed_at"] = m.installed_at;
  // kind repeats the id, so a stable environment writes "stable" for both keys.
  j["kind"] = json_string_value(m.id);
  j["name"] = json_string_value(m.name);
  j["python"] = m.python;
  // An absent revision is written as JSON null rather than left out, so the key set stays the same
  // for both profiles.
  j["revision"] = m.revision ? json(*m.revision) : json(nullptr);
  j["source"] = json_string_value(m.source);
  j["torch_version"] = m.torch_version;
  j["torchaudio_version"] = m.torchaudio_version;
  j["torchvision_version"] = m.torchvision_version;
  j["transformers_version"] = m.transformers_version;
  return j;
}

std::expected<void, std::string> write_transformers_manifest(const fs::path& path,
                                                             const TransformersEnvironmentManifest& manifest) {
  auto written = write_owned_text_file(path, to_pretty_json(to_json(manifest)));
  if (!written) return std::unexpected(manifest_save_error(written.error()));
  return {};
}

json read_manifest_object(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a missing path or a permission problem from throwing; either
  // case just reads as an empty object.
  if (!fs::is_regular_file(path, ec)) return json::object();
  auto bytes = read_file_bytes(path);
  // Bytes that are not valid UTF-8 are turned away before the parser sees them.
  if (!bytes || !text::is_valid_utf8(*bytes)) return json::object();
  try {
    json doc = parse_manifest_text(*bytes);
    // A file holding, for example, an array parses without error but still reads as an empty
    // object.
    return doc.is_object() ? doc : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

std::string manifest_text(const json& manifest, const char* key) {
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool manifest_flag(const json& manifest, const char* key) {
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kembry::pyenv
