/*
 * Maps the environments root to the fixed folders of the Transformers environments and looks up
 * rows of the two-row profile table. Each path is built by appending to its parent, so T, I, V and
 * Q nest as the header draws them.
 */
#include "pyenv/layout.hpp"

#include "platform/utf8.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

const TransformersProfile* find_transformers_profile(std::string_view id) {
  for (const auto& p : kTransformersProfiles) {
    // Returns a pointer into the static table, which stays valid for the whole program.
    if (id == p.id) return &p;
  }
  return nullptr;
}

std::array<std::string_view, 28> default_dependency_distributions() {
  auto names = kDefaultDependencyPackages;
  // Index 2 is "huggingface_hub" in the pip list. Only that name is respelled, and the other 27
  // are returned unchanged.
  names[2] = "huggingface-hub";
  return names;
}

fs::path transformers_dir(const fs::path& environments_root) { return environments_root / "transformers"; }

fs::path transformers_instance_dir(const fs::path& environments_root, std::string_view id) {
  return transformers_dir(environments_root) / "instances" / fs::path(std::string(id));
}

fs::path transformers_venv_dir(const fs::path& instance_dir) { return instance_dir / "venv"; }

fs::path transformers_venv_python(const fs::path& instance_dir) {
  return transformers_venv_dir(instance_dir) / "bin" / "python";
}

fs::path transformers_manifest_path(const fs::path& instance_dir) { return instance_dir / "environment.json"; }

fs::path python_runtime_root(const fs::path& transformers) { return transformers / "python-runtime"; }

fs::path transformers_server_dir(const fs::path& transformers) { return transformers / "runtime"; }

std::expected<fs::path, std::string> checked_environments_root(std::string_view root) {
  fs::path path(std::string(text::trim_unicode(root)));
  if (path.empty() || !path.is_absolute()) return std::unexpected("环境目录必须是绝对路径。");
  return path;
}

}  // namespace kembry::pyenv
