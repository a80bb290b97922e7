/*
 * Binds named commands to engine operations. Each handler reads its arguments by key from Args,
 * builds services from the command context where the operation needs them, calls the engine
 * function and turns its expected result into a CommandResult: the error text passes through
 * unchanged, a value becomes JSON.
 */
#include "engines/commands.hpp"

#include "engines/custom_delete.hpp"
#include "engines/custom_import.hpp"
#include "engines/library.hpp"
#include "engines/library_sync.hpp"
#include "engines/listing.hpp"
#include "engines/official_install.hpp"
#include "engines/package_import.hpp"
#include "engines/services.hpp"
#include "engines/special_install.hpp"
#include "engines/special_listing.hpp"
#include "engines/special_releases.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

using core::Args;
using core::CommandContext;
using core::CommandResult;

// The error string is returned as given; a value is converted with to_json.
template <typename T>
CommandResult reply(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

CommandResult get_llama_cpp_installations(CommandContext&, const Args& args) {
  return reply(scan_official_installations(args.text("environmentsRoot")));
}

CommandResult get_all_llama_cpp_installations(CommandContext&, const Args& args) {
  return reply(list_all_installations(args.text("environmentsRoot")));
}

// Links that reach the page are opened there; only https ones are passed on.
ordered_json library_reply(const SpecialEnvironmentLibrary& library) {
  // The library is passed by const reference, so the links are rewritten on a copy.
  SpecialEnvironmentLibrary shown = library;
  shown.official_cloud_download_url = https_link_or_empty(shown.official_cloud_download_url);
  for (auto& e : shown.environments) e.cloud_download_url = https_link_or_empty(e.cloud_download_url);
  return to_ordered_json(shown);
}

// Reads only the cached library and ignores the context.
CommandResult get_cached_environment_library(CommandContext&, const Args& args) {
  auto library = read_environment_library_cache(args.text("environmentsRoot"));
  if (!library) return std::unexpected(library.error());
  return library_reply(*library);
}

CommandResult get_environment_cloud_links(CommandContext&, const Args& args) {
  auto library = read_environment_library_cache(args.text("environmentsRoot"));
  if (!library) return std::unexpected(library.error());
  ordered_json j;
  // Only the official link is returned, under the same key the library reply uses.
  j["official_cloud_download_url"] = https_link_or_empty(library->official_cloud_download_url);
  return j;
}

CommandResult get_cached_special_llama_releases_command(CommandContext&, const Args& args) {
  return reply(engines::get_cached_special_llama_releases(args.text("environmentsRoot")));
}

CommandResult get_special_llama_releases_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  return reply(engines::get_special_llama_releases(services, args.text("environmentsRoot")));
}

CommandResult sync_environment_library_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  return reply(engines::sync_environment_library(services, args.text("environmentsRoot")));
}

CommandResult get_llama_cpp_release_command(CommandContext& ctx, const Args&) {
  auto services = services_for(ctx);
  return reply(engines::get_llama_cpp_release(services));
}

CommandResult install_llama_cpp_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  return reply(engines::install_llama_cpp(services, {.asset_url = args.text("assetUrl"),
                                                     .asset_name = args.text("assetName"),
                                                     .version = args.text("version"),
                                                     .install_root = args.text("installRoot")}));
}

CommandResult install_special_llama_cpp_command(CommandContext& ctx, const Args& args) {
  // Assets are parsed before services are built, so malformed assets fail without touching them.
  auto assets = read_install_assets(args.value("assets"));
  if (!assets) return std::unexpected(assets.error());
  auto services = services_for(ctx);
  return reply(engines::install_special_llama_cpp(services, {.environment_id = args.text("environmentId"),
                                                             .environment_name = args.text("environmentName"),
                                                             .source_url = args.text("sourceUrl"),
                                                             .recommended_variant = args.text("recommendedVariant"),
                                                             .version = args.text("version"),
                                                             .assets = std::move(*assets),
                                                             .install_root = args.text("installRoot")}));
}

CommandResult import_llama_environment_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  return reply(import_llama_environment(services, {.environment_id = args.text("environmentId"),
                                                   .environment_name = args.text("environmentName"),
                                                   .version = args.text("version"),
                                                   .recommended_variant = args.text("recommendedVariant"),
                                                   .install_root = args.text("installRoot")}));
}

CommandResult import_custom_llama_environment_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  return reply(import_custom_llama_environment(services, {.environment_name = args.text("environmentName"),
                                                          .description = args.text("description"),
                                                          .install_root = args.text("installRoot")}));
}

CommandResult delete_custom_llama_environment_command(CommandContext& ctx, const Args& args) {
  auto services = services_for(ctx);
  auto r = delete_custom_llama_environment(services, args.text("environmentsRoot"), args.text("environmentId"));
  if (!r) return std::unexpected(r.error());
  // Success carries no value, so JSON null is returned.
  return ordered_json(nullptr);
}

}  // namespace

// The bound strings are the command names callers dispatch on; changing one breaks every caller
// that uses it.
void register_commands(core::BodyRegistry& registry) {
  registry.bind("get_llama_cpp_installations", get_llama_cpp_installations);
  registry.bind("get_all_llama_cpp_installations", get_all_llama_cpp_installations);
  registry.bind("get_cached_environment_library", get_cached_environment_library);
  registry.bind("get_environment_cloud_links", get_environment_cloud_links);
  registry.bind("get_cached_special_llama_releases", get_cached_special_llama_releases_command);
  registry.bind("get_special_llama_releases", get_special_llama_releases_command);
  registry.bind("sync_environment_library", sync_environment_library_command);
  registry.bind("get_llama_cpp_release", get_llama_cpp_release_command);
  registry.bind("install_llama_cpp", install_llama_cpp_command);
  registry.bind("install_special_llama_cpp", install_special_llama_cpp_command);
  registry.bind("import_llama_environment", import_llama_environment_command);
  registry.bind("import_custom_llama_environment", import_custom_llama_environment_command);
  registry.bind("delete_custom_llama_environment", delete_custom_llama_environment_command);
}

}  // namespace kembry::engines
