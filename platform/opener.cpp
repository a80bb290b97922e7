#include "platform/opener.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/process.hpp"

namespace kembry::platform {

bool opener_allows(std::string_view url) {
  // Control characters and spaces never belong in an address handed to another program.
  if (url.empty() || std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

std::expected<void, std::string> open_url(std::string_view url, const std::string& program) {
  if (!opener_allows(url)) {
    return std::unexpected(fmt::format("不支持打开该地址：{}（仅支持 http、https、mailto、tel 地址）", url));
  }
  ProcessSpec launch;
  launch.program = program;
  launch.args = {std::string(url)};
  // xdg-open may run the browser in the foreground and wait for it: both are the user's.
  auto started = start_detached(launch);
  if (!started) return std::unexpected(fmt::format("打开地址失败：{}", started.error()));
  return {};
}

}  // namespace kembry::platform
