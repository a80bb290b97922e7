#include "pyenv/settings.hpp"

#include <cstdlib>
#include <regex>

namespace kembry::pyenv {

PyEnvSettings settings_for_endpoints(const core::Endpoints& endpoints) {
  PyEnvSettings s;
  s.endpoints = endpoints;
  // Only a plain "major.minor" reaches the check scripts' source text.
  static const std::regex plain(R"(^[0-9]{1,3}\.[0-9]{1,3}$)");
  if (const char* version = std::getenv("KEMBRY_PYTHON_RUNTIME_VERSION"); version && std::regex_match(version, plain)) {
    s.python_version = version;
  }
  return s;
}

PyEnvContext make_pyenv_context(const core::CommandContext& ctx) {
  PyEnvContext out;
  out.settings = settings_for_endpoints(ctx.endpoints ? *ctx.endpoints : core::default_endpoints());
  out.events = ctx.events.get();
  return out;
}

}  // namespace kembry::pyenv
