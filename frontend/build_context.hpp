#pragma once
// The built-in configuration: identity, declared windows, updater settings.
#include <expected>
#include <string>

namespace kembry::frontend {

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
  std::string public_key;  // minisign public key file, Base64
};

struct BuiltinConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig main_window;
  UpdaterConfig updater;
};

std::expected<BuiltinConfig, std::string> build_context(const std::string& update_feed_url);

}  // namespace kembry::frontend
