#include "system/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {

std::string desktop_exec_argument(std::string_view path) {
  // Desktop Entry rules: inside a quoted argument ", `, $ and \ take a backslash; % starts a
  // field code and is doubled. The value as a whole is a string, whose own escapes apply first
  // when read, so every backslash is then written twice more, and control characters that
  // cannot stand in a line are written as \n, \t and \r.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kembry\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_argument(executable));
}

std::filesystem::path autostart_entry_path(const SystemSources& sources) {
  return sources.config_dir() / "autostart" / "kembry.desktop";
}

std::expected<bool, std::string> get_auto_start(const SystemSources& sources) {
  struct stat st {};
  if (::lstat(autostart_entry_path(sources).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("查询开机启动状态失败：{}", error_text(errno)));
}

std::expected<void, std::string> set_auto_start(const SystemSources& sources, bool enabled) {
  auto entry = autostart_entry_path(sources);
  if (!enabled) {
    if (::unlink(entry.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(fmt::format("取消 Windows 开机启动失败：{}", error_text(errno)));
  }
  auto exe = sources.executable();
  if (!exe) return std::unexpected(fmt::format("获取 Kembry 程序路径失败：{}", exe.error()));
  const std::string& exe_bytes = exe->native();
  // A desktop file is UTF-8; a path that is not cannot be written into it unchanged.
  if (!text::is_valid_utf8(exe_bytes)) {
    return std::unexpected(
        fmt::format("设置 Windows 开机启动失败：程序路径不是有效的 UTF-8 文本：{}", text::lossy_utf8(exe_bytes)));
  }
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("设置 Windows 开机启动失败：{}", error_text(ec)));
  if (auto w = write_file_atomically(entry, autostart_entry_text(exe_bytes)); !w) {
    return std::unexpected(fmt::format("设置 Windows 开机启动失败：{}", error_text(w.error())));
  }
  return {};
}

}  // namespace kembry::system
