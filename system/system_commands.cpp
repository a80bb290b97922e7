#include "system/system_commands.hpp"

#include <fmt/format.h>

#include "system/autostart.hpp"
#include "system/storage_paths.hpp"
#include "system/system_monitor.hpp"
#include "platform/dialogs.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {
namespace {

core::CommandResult paths_reply(std::expected<StoragePaths, std::string> paths) {
  if (!paths) return std::unexpected(paths.error());
  return to_json(*paths);
}

core::CommandResult select_folder(core::CommandContext& ctx) {
  if (!ctx.dialogs) return std::unexpected("无法打开文件夹选择窗口：当前运行方式没有可用的对话框");
  auto chosen = ctx.dialogs->pick_folder("");
  if (!chosen) return std::unexpected(fmt::format("无法打开文件夹选择窗口：{}", chosen.error()));
  if (!*chosen) return ordered_json(nullptr);
  return ordered_json(text::path_text(**chosen));
}

}  // namespace

void register_system_commands(core::BodyRegistry& registry) {
  register_system_commands(registry, std::make_shared<const SystemSources>(), hardware_profile_cell());
}

void register_system_commands(core::BodyRegistry& registry, std::shared_ptr<const SystemSources> sources,
                              HardwareProfileCell& cell) {
  registry.bind("get_hardware_info", [sources, &cell](core::CommandContext&, const core::Args&) -> core::CommandResult {
    return to_json(cell.run_hardware_detection(*sources));
  });
  registry.bind("get_system_monitor", [sources](core::CommandContext&, const core::Args&) -> core::CommandResult {
    return to_json(take_system_monitor(*sources));
  });
  registry.bind("get_default_storage_paths", [sources](core::CommandContext&, const core::Args&) -> core::CommandResult {
    return paths_reply(get_default_storage_paths(*sources));
  });
  registry.bind("ensure_data_directories", [](core::CommandContext&, const core::Args& args) -> core::CommandResult {
    return paths_reply(ensure_data_directories(args.text("rootPath")));
  });
  registry.bind("ensure_storage_directory", [](core::CommandContext&, const core::Args& args) -> core::CommandResult {
    auto path = ensure_storage_directory(args.text("path"));
    if (!path) return std::unexpected(path.error());
    return ordered_json(*path);
  });
  registry.bind("get_auto_start", [sources](core::CommandContext&, const core::Args&) -> core::CommandResult {
    auto on = get_auto_start(*sources);
    if (!on) return std::unexpected(on.error());
    return ordered_json(*on);
  });
  registry.bind("set_auto_start", [sources](core::CommandContext&, const core::Args& args) -> core::CommandResult {
    auto done = set_auto_start(*sources, args.boolean("enabled"));
    if (!done) return std::unexpected(done.error());
    return ordered_json(nullptr);
  });
  registry.bind("select_folder", [](core::CommandContext& ctx, const core::Args&) -> core::CommandResult { return select_folder(ctx); });
}

}  // namespace kembry::system
