#include "pyenv/transformers_status.hpp"

#include "platform/utf8.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

ordered_json to_json(const TransformersEnvironmentStatus& s) {
  ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["installed"] = s.installed;
  j["path"] = s.path;
  j["python"] = s.python;
  j["transformers_version"] = s.transformers_version;
  j["torch_version"] = s.torch_version;
  j["cuda_available"] = s.cuda_available;
  j["source"] = s.source;
  j["detail"] = s.detail;
  j["latest_version"] = s.latest_version;
  j["update_available"] = s.update_available;
  j["installed_revision"] = s.installed_revision;
  return j;
}

fs::path transformers_instance_dir(const fs::path& environments_root, std::string_view id) {
  return environments_root / "transformers" / "instances" / fs::path(std::string(id));
}

fs::path transformers_venv_python(const fs::path& instance_dir) { return instance_dir / "venv" / "bin" / "python"; }

TransformersEnvironmentStatus cached_transformers_status(const fs::path& root, const TransformersProfile& profile) {
  TransformersEnvironmentStatus s;
  s.id = s.kind = profile.id;
  s.name = profile.name;
  s.source = profile.source;
  const fs::path instance = transformers_instance_dir(root, profile.id);
  const fs::path python = transformers_venv_python(instance);
  const fs::path manifest_path = instance / "environment.json";
  s.path = text::path_text(instance);
  std::error_code ec;
  // The venv interpreter is a link to the base interpreter: exists() follows it, as a run would.
  const bool has_python = fs::exists(python, ec);
  const bool has_manifest = fs::is_regular_file(manifest_path, ec);
  if (has_python) s.python = text::path_text(python);

  json manifest = json::object();
  if (has_manifest) {
    if (auto bytes = read_file_bytes(manifest_path); bytes && text::is_valid_utf8(*bytes)) {
      try {
        manifest = parse_manifest_text(*bytes);
      } catch (const std::exception&) {
        manifest = json::object();
      }
    }
  }
  if (!manifest.is_object()) manifest = json::object();
  auto text_member = [&](const char* key) {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto bool_member = [&](const char* key) {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_boolean() && it->get<bool>();
  };
  s.transformers_version = text_member("transformers_version");
  s.torch_version = text_member("torch_version");
  s.installed_revision = text_member("revision");
  s.cuda_available = bool_member("cuda_available");
  s.installed = has_python && has_manifest && bool_member("dependencies_complete");
  if (s.installed) {
    s.detail = "已安装（本地清单）";
  } else if (has_python && has_manifest) {
    s.detail = "旧版环境缺少完整依赖清单，刷新后可修复";
  } else {
    s.detail = "尚未安装";
  }
  return s;
}

}  // namespace kembry::pyenv
