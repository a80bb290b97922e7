/*
 * Assembles the fixed configuration from build constants, the embedded table and icon, and the
 * caller's update feed address. The feed address is the only input.
 */
#include "frontend/build_context.hpp"

#include <algorithm>

#include "frontend_build.hpp"
#include "kembry_build.hpp"

namespace kembry::frontend {

bool ShellPermissions::allows(std::string_view window, std::string_view operation) const {
  // Both lists must match. An allowed window cannot call an operation that is not listed, and no
  // listed operation runs from a window that is not named.
  return std::find(windows.begin(), windows.end(), window) != windows.end() &&
         std::find(operations.begin(), operations.end(), operation) != operations.end();
}

ShellPermissions page_permissions() {
  return {
      {"main", "updater"},
      {"event.listen", "event.unlisten", "event.emit", "window.get_all_windows", "window.show", "window.hide",
       "window.set_focus", "updater.check", "updater.download_and_install", "process.restart",
       "opener.open_url"},
  };
}

std::expected<BuiltinConfig, std::string> build_context(const std::string& update_feed_url) {
  BuiltinConfig c;
  c.identifier = std::string(kApplicationIdentifier);
  c.product_name = "Kembry";
  c.version = KEMBRY_VERSION;
  c.description = "Kembry - Local AI Platform";
  // In declaration order this is a 1440 by 800 window with a 1100 by 600 minimum that is visible,
  // resizable and not centred.
  c.main_window = {"main", "index.html", "Kembry", 1440, 800, 1100, 600, true, true, false};
  c.updater.feed_url = update_feed_url;
  c.updater.public_key = KEMBRY_UPDATER_PUBKEY;
  c.permissions = page_permissions();
  c.window_icon_png = embedded_window_icon_png();
  c.assets = &AssetTable::embedded();
  return c;
}

}  // namespace kembry::frontend
