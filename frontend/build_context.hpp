#pragma once
// The built-in configuration: identity, the declared main window, updater settings, the shell
// operations the pages may call, the window icon and the embedded page. All of it is fixed at
// build time; nothing is read from disk.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/asset_table.hpp"

namespace kembry::frontend {

// Also names the single-instance guard, which is taken before the configuration is built.
inline constexpr std::string_view kApplicationIdentifier = "com.kembry.desktop";

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool centered = false;
};

struct UpdaterConfig {
  std::string feed_url;
  std::string public_key;  // minisign public key file, Base64; empty when the build has none
};

// The shell operations a page may call, by window label. Commands are not subject to it.
struct ShellPermissions {
  std::vector<std::string> windows;
  std::vector<std::string> operations;  // "service.operation"
  bool allows(std::string_view window, std::string_view operation) const;
};

struct BuiltinConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  WindowConfig main_window;
  UpdaterConfig updater;
  ShellPermissions permissions;
  std::span<const unsigned char> window_icon_png;  // empty: no icon
  const AssetTable* assets = nullptr;
};

// The operations the pages call: events, their own windows, the updater, restart, the opener.
ShellPermissions page_permissions();

std::expected<BuiltinConfig, std::string> build_context(const std::string& update_feed_url);

}  // namespace kembry::frontend
