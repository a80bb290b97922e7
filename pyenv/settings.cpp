/*
 * Builds the settings and context for the Python environment steps from the application's
 * endpoints. The required Python version can be replaced from KEMBRY_PYTHON_RUNTIME_VERSION, but
 * only when the value is a plain major.minor.
 */
#include "pyenv/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace kembry::pyenv {
namespace {

// "major.minor", each one to three digits.
bool plain_python_version(std::string_view text) {
  // Only the first dot splits the text, so "3.12.1" fails because "12.1" is not all digits; "3."
  // and ".12" fail on an empty part.
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view part) {
    return !part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return number(text.substr(0, dot)) && number(text.substr(dot + 1));
}

}  // namespace

PyEnvSettings settings_for_endpoints(const core::Endpoints& endpoints) {
  PyEnvSettings s;
  s.endpoints = endpoints;
  // Only a plain "major.minor" reaches the check scripts' source text.
  if (const char* version = std::getenv("KEMBRY_PYTHON_RUNTIME_VERSION"); version && plain_python_version(version)) {
    // A rejected or unset value keeps the default "3.12".
    s.python_version = version;
  }
  return s;
}

PyEnvContext make_pyenv_context(const core::CommandContext& ctx) {
  PyEnvContext out;
  out.settings = settings_for_endpoints(ctx.endpoints ? *ctx.endpoints : core::default_endpoints());
  // A borrowed pointer: the context does not own the sink.
  out.events = ctx.events.get();
  return out;
}

}  // namespace kembry::pyenv
