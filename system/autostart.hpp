#pragma once
// Start with the system: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/kembry.desktop,
// that runs this executable at login. The file is the only record of the setting.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "system/system_sources.hpp"

namespace kembry::system {

// The executable as one Exec argument: quoted and escaped so that no character of the path is
// read as a separator, a quote, an escape or a field code by the launcher.
std::string desktop_exec_argument(std::string_view path);

// The whole entry for that executable.
std::string autostart_entry_text(std::string_view executable);

std::filesystem::path autostart_entry_path(const SystemSources& sources);

std::expected<bool, std::string> get_auto_start(const SystemSources& sources);
std::expected<void, std::string> set_auto_start(const SystemSources& sources, bool enabled);

}  // namespace kembry::system
