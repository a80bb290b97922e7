#pragma once
// What the Transformers environment steps need besides their arguments: the outside origins,
// the runtime archive of this platform, the Python version the check scripts require, and where
// progress goes.
#include <chrono>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/endpoints.hpp"

namespace kembry::pyenv {

// The standalone CPython build of this platform. The SHA-256 (lower-case hex) pins the archive
// when it is known; an empty one leaves the archive unpinned.
struct RuntimeArchive {
  std::string_view name;
  std::string_view sha256;
};
inline constexpr RuntimeArchive kLinuxRuntimeArchive{
    "cpython-3.12.16+20261110-x86_64-unknown-linux-gnu-install_only.tar.gz", ""};

struct PyEnvSettings {
  core::Endpoints endpoints;
  std::string python_version = "3.12";  // major.minor that the runtime checks assert
  std::string runtime_archive_name{kLinuxRuntimeArchive.name};
  std::string runtime_archive_sha256{kLinuxRuntimeArchive.sha256};
  std::string tar_program = "tar";
  // Python probes (not pip, which keeps its own time-outs) are killed after this.
  std::chrono::milliseconds probe_timeout = std::chrono::minutes(5);
};

// The product settings for these origins. KEMBRY_PYTHON_RUNTIME_VERSION, when set, replaces the
// required Python version (a local mirror or a test that serves another runtime).
PyEnvSettings settings_for_endpoints(const core::Endpoints& endpoints);

struct PyEnvContext {
  PyEnvSettings settings;
  core::EventSink* events = nullptr;  // may be null: progress is then dropped
};

// The context of a command: the application's endpoints (the defaults when it has none) and
// its event sink. The sink must outlive the returned context.
PyEnvContext make_pyenv_context(const core::CommandContext& ctx);

}  // namespace kembry::pyenv
