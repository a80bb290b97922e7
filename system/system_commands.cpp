/*
 * Binds the system command names in a BodyRegistry to handlers. Each handler calls one system
 * function and maps an error string to a failed result and a value to JSON; set_auto_start replies
 * null. The handlers share one SystemSources through a shared_ptr captured by value.
 * get_hardware_info holds the cell by reference, so the cell must outlive the registered handlers.
 */
#include "system/system_commands.hpp"

#include <fmt/format.h>

#include "system/autostart.hpp"
#include "system/storage_paths.hpp"
#include "system/system_monitor.hpp"
#include "platform/dialogs.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {
using core::Args;
using core::BodyRegistry;
using core::CommandContext;
using core::CommandResult;

namespace {

CommandResult paths_reply(std::expected<StoragePaths, std::string> paths) {
  if (!paths) return std::unexpected(paths.error());
  return to_json(*paths);
}

CommandResult select_folder(CommandContext& ctx) {
  // A run mode without dialogs gets an error reply instead of a dereferenced null pointer.
  if (!ctx.dialogs) return std::unexpected("无法打开文件夹选择窗口：当前运行方式没有可用的对话框");
  auto chosen = ctx.dialogs->pick_folder("");
  if (!chosen) return std::unexpected(fmt::format("无法打开文件夹选择窗口：{}", chosen.error()));
  // Two layers: the outer expected carries a failure, and an empty inner value means the user
  // cancelled, which is answered with JSON null rather than an error.
  if (!*chosen) return ordered_json(nullptr);
  return ordered_json(text::path_text(**chosen));
}

}  // namespace

void register_system_commands(BodyRegistry& registry) {
  // Uses the process's own cell, so get_hardware_info fills the same profile that
  // build_hardware_profile() later returns.
  register_system_commands(registry, std::make_shared<const SystemSources>(), hardware_profile_cell());
}

void register_system_commands(BodyRegistry& registry, std::shared_ptr<const SystemSources> sources,
                              HardwareProfileCell& cell) {
  registry.bind("get_hardware_info", [sources, &cell](CommandContext&, const Args&) -> CommandResult {
    // Each call detects afresh, but only the first success sets the shared profile.
    auto info = cell.run_hardware_detection(*sources);
    if (!info) return std::unexpected(info.error());
    return to_json(*info);
  });
  registry.bind("get_system_monitor", [sources](CommandContext&, const Args&) -> CommandResult {
    auto snapshot = take_system_monitor(*sources);
    if (!snapshot) return std::unexpected(snapshot.error());
    return to_json(*snapshot);
  });
  registry.bind("get_default_storage_paths", [sources](CommandContext&, const Args&) -> CommandResult {
    return paths_reply(get_default_storage_paths(*sources));
  });
  registry.bind("ensure_data_directories", [](CommandContext&, const Args& args) -> CommandResult {
    return paths_reply(ensure_data_directories(args.text("rootPath")));
  });
  registry.bind("ensure_storage_directory", [](CommandContext&, const Args& args) -> CommandResult {
    auto path = ensure_storage_directory(args.text("path"));
    if (!path) return std::unexpected(path.error());
    return ordered_json(*path);
  });
  registry.bind("get_auto_start", [sources](CommandContext&, const Args&) -> CommandResult {
    auto on = get_auto_start(*sources);
    if (!on) return std::unexpected(on.error());
    return ordered_json(*on);
  });
  registry.bind("set_auto_start", [sources](CommandContext&, const Args& args) -> CommandResult {
    auto done = set_auto_start(*sources, args.boolean("enabled"));
    if (!done) return std::unexpected(done.error());
    // Success carries no value, so the reply is null.
    return ordered_json(nullptr);
  });
  registry.bind("select_folder", [](CommandContext& ctx, const Args&) -> CommandResult { return select_folder(ctx); });
}

}  // namespace kembry::system
