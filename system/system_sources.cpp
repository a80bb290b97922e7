/*
 * Resolves the machine-facing values of SystemSources. Each accessor returns its override field
 * when one is set. Otherwise it falls back to the environment and then to the password entry of
 * the effective user, or to /proc/self/exe and the system page size. config_dir builds on
 * home_dir, so with HOME unset or empty and no password entry it yields the relative path
 * ".config".
 */
#include "system/system_sources.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/proc_table.hpp"
#include "platform/process.hpp"

namespace kembry::system {
namespace {

// The returned passwd holds pointers into buf, so the caller owns buf and must keep it alive while
// reading pw_dir or pw_name. A lookup error, a 16384-byte buffer that is too small, or no entry
// for the user all give nullopt.
std::optional<passwd> own_passwd_entry(std::vector<char>& buf) {
  passwd pw{};
  passwd* found = nullptr;
  buf.resize(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return pw;
}

}  // namespace

std::filesystem::path SystemSources::home_dir() const {
  if (home) return *home;
  // An empty HOME counts as unset, just like a missing one.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf;
  if (auto pw = own_passwd_entry(buf); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string SystemSources::user_name() const {
  if (user) return *user;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  std::vector<char> buf;
  if (auto pw = own_passwd_entry(buf); pw && pw->pw_name) return pw->pw_name;
  return {};
}

std::filesystem::path SystemSources::config_dir() const {
  if (config_home) return *config_home;
  // The XDG base directory rules ignore a relative value.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  return home_dir() / ".config";
}

std::expected<std::filesystem::path, std::string> SystemSources::executable() const {
  if (executable_path) return executable_path();
  std::vector<char> buf(4096);
  // readlink does not add a terminator and cuts its result silently, so a result that fills the
  // whole buffer may be cut. The buffer doubles (4096, 8192, ...) until the length comes back
  // smaller than the buffer.
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::uint64_t SystemSources::effective_page_size() const {
  return page_size ? page_size : platform::system_page_size();
}

}  // namespace kembry::system
