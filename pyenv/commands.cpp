/*
 * Four command bodies that the registry binds by name. Each reads its arguments by key, calls the
 * environment helpers, and replies with JSON or error text. Install and delete both go through
 * begin_transformers_operation before touching the transformers folder, and stop with its error if
 * it fails. The cached query uses the root text exactly as given, with no
 * checked_environments_root, and reads only what is already on disk.
 */
#include "pyenv/commands.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "pyenv/environment_install.hpp"
#include "pyenv/layout.hpp"
#include "pyenv/operation_lock.hpp"
#include "pyenv/settings.hpp"
#include "pyenv/transformers_status.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

core::CommandResult install_transformers_environment(core::CommandContext& ctx, const core::Args& args) {
  auto status = run_transformers_install(make_pyenv_context(ctx), args.text("environmentsRoot"),
                                         args.text("environmentId"));
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

core::CommandResult get_transformers_environments(core::CommandContext& ctx, const core::Args& args) {
  auto root = checked_environments_root(args.text("environmentsRoot"));
  if (!root) return std::unexpected(root.error());
  const auto settings = make_pyenv_context(ctx).settings;
  // A failed query only empties the latest text, which turns the update flag off.
  const std::string stable_latest = check_transformers_latest(settings, "stable").value_or("");
  const std::string development_latest = check_transformers_latest(settings, "development").value_or("");
  const fs::path transformers = transformers_dir(*root);
  ordered_json out = ordered_json::array();
  for (const auto& profile : kTransformersProfiles) {
    // Every profile whose id is not "stable" is compared with the development latest.
    const auto& latest = std::string_view(profile.id) == "stable" ? stable_latest : development_latest;
    out.push_back(to_json(check_transformers_environment(settings, transformers, profile.id, profile.name, profile.id,
                                                         profile.source, latest)));
  }
  return out;
}

core::CommandResult get_cached_transformers_environments(core::CommandContext&, const core::Args& args) {
  const fs::path root = args.text("environmentsRoot");
  ordered_json out = ordered_json::array();
  // No network query is made and the root is not validated. The reply holds one status per
  // profile, in kTransformersProfiles order.
  for (const auto& profile : kTransformersProfiles) out.push_back(to_json(cached_transformers_status(root, profile)));
  return out;
}

core::CommandResult delete_transformers_environment(core::CommandContext&, const core::Args& args) {
  const std::string& id = args.text("environmentId");
  // An unknown id is refused before it is used to build any path.
  if (!find_transformers_profile(id)) return std::unexpected("不允许删除未知的 Transformers 环境。");
  auto root = checked_environments_root(args.text("environmentsRoot"));
  if (!root) return std::unexpected(root.error());
  auto operation = begin_transformers_operation(transformers_dir(*root));
  if (!operation) return std::unexpected(operation.error());
  const fs::path instance = transformers_instance_dir(*root, id);
  std::error_code ec;
  // symlink_status makes a dangling link still count as present. A missing instance replies null,
  // the same as a successful delete, so deleting twice is not an error.
  if (!fs::exists(fs::symlink_status(instance, ec))) return ordered_json(nullptr);
  // remove_all does not follow links: a venv link to the base interpreter stays harmless.
  fs::remove_all(instance, ec);
  if (ec) return std::unexpected(fmt::format("删除 Transformers 环境失败：{}", error_text(ec)));
  return ordered_json(nullptr);
}

}  // namespace

// These strings are the command names that callers use.
void register_commands(core::BodyRegistry& registry) {
  registry.bind("install_transformers_environment", install_transformers_environment);
  registry.bind("get_transformers_environments", get_transformers_environments);
  registry.bind("get_cached_transformers_environments", get_cached_transformers_environments);
  registry.bind("delete_transformers_environment", delete_transformers_environment);
}

}  // namespace kembry::pyenv
