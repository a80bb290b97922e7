/*
 * Locates the desktop shell module at run time and obtains its entry object; display_available
 * tells the caller whether a window can be shown before anything is loaded.
 */
#include "shells/desktop_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <fmt/format.h>

namespace kembry::shells {

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty, such as DISPLAY=, counts as no display.
    if (const char* v = std::getenv(name); v && *v) return true;
  }
  return false;
}

std::expected<DesktopShellApi*, std::string> load_desktop_shell(const std::filesystem::path& executable) {
  auto dir = executable.parent_path();
  std::string errors;
  for (const auto& candidate : {dir / "kembry-desktop.so", dir / ".." / "lib" / "kembry" / "kembry-desktop.so"}) {
    std::error_code ec;
    // A path that does not exist or cannot be checked is skipped; only dlopen failures are
    // collected, and a module lacking the entry symbol ends the search.
    if (!std::filesystem::exists(candidate, ec)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      errors += fmt::format("{}; ", ::dlerror());
      continue;
    }
    auto* entry = reinterpret_cast<DesktopShellApi* (*)()>(::dlsym(handle, "kembry_desktop_shell"));
    if (!entry) return std::unexpected(fmt::format("{}: no kembry_desktop_shell", candidate.string()));
    return entry();
  }
  return std::unexpected(errors.empty() ? fmt::format("kembry-desktop.so not found beside {}", executable.string())
                                        : errors);
}

}  // namespace kembry::shells
