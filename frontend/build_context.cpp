#include "frontend/build_context.hpp"

#include "kembry_build.hpp"

namespace kembry::frontend {

std::expected<BuiltinConfig, std::string> build_context(const std::string& update_feed_url) {
  BuiltinConfig c;
  c.identifier = "com.kembry.desktop";
  c.product_name = "Kembry";
  c.version = KEMBRY_VERSION;
  c.main_window = {"main", "index.html", "Kembry", 1440, 800, 1100, 600, true, true, false};
  c.updater.feed_url = update_feed_url;
  return c;
}

}  // namespace kembry::frontend
