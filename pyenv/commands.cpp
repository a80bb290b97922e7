#include "pyenv/commands.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "pyenv/transformers_status.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

app::CommandResult get_cached_transformers_environments(app::CommandContext&, const app::Args& args) {
  const fs::path root = args.text("environmentsRoot");
  ordered_json out = ordered_json::array();
  for (const auto& profile : kTransformersProfiles) out.push_back(to_json(cached_transformers_status(root, profile)));
  return out;
}

app::CommandResult delete_transformers_environment(app::CommandContext&, const app::Args& args) {
  const std::string& id = args.text("environmentId");
  if (id != "stable" && id != "development") return std::unexpected("不允许删除未知的 Transformers 环境。");
  const fs::path instance = transformers_instance_dir(args.text("environmentsRoot"), id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(instance, ec))) return ordered_json(nullptr);
  // remove_all does not follow links: a venv link to the base interpreter stays harmless.
  fs::remove_all(instance, ec);
  if (ec) return std::unexpected(fmt::format("删除 Transformers 环境失败：{}", error_text(ec)));
  return ordered_json(nullptr);
}

}  // namespace

void register_commands(app::BodyRegistry& registry) {
  registry.bind("get_cached_transformers_environments", get_cached_transformers_environments);
  registry.bind("delete_transformers_environment", delete_transformers_environment);
}

}  // namespace kembry::pyenv
