/*
 * Helpers for these tests that run the host's Python for real. CleanPythonEnvironment clears
 * variables that would redirect Python or pip, sends pip's configuration file to /dev/null, turns
 * off its cache, and optionally points it at a CA file. run_checked is the single way programs are
 * launched: it records failures on the current test instead of aborting and returns stdout. The
 * wheel and archive builders all run one fixture script, choosing what it builds with a mode word.
 * make_fake_venv creates a venv and installs fake wheels offline.
 */
#include "tests/pyenv/python_kit.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "pyenv/layout.hpp"

namespace kembry::test {
namespace fs = std::filesystem;

namespace {

// KEMBRY_SOURCE_DIR must be defined at compile time. The script lives in the source tree, not the
// build tree.
fs::path fixture_script() { return fs::path(KEMBRY_SOURCE_DIR) / "tests/pyenv/fixtures/pyenv_fixture.py"; }

}  // namespace

CleanPythonEnvironment::CleanPythonEnvironment(const fs::path& ca_file) {
  for (const char* name : {"PYTHONSTARTUP", "PYTHONUSERBASE", "SSL_CERT_FILE", "SSL_CERT_DIR", "KEMBRY_FAKE_CUDA",
                           "KEMBRY_FAKE_TORCHAUDIO_BROKEN", "KEMBRY_PYTHON_RUNTIME_VERSION", "KEMBRY_ENDPOINTS_FILE"}) {
    env_.unset(name);
  }
  // /dev/null as the config file means pip reads no configuration. Turning off the cache makes
  // each install fetch from the given index or wheel folder.
  env_.set("PIP_CONFIG_FILE", "/dev/null");
  env_.set("PIP_NO_CACHE_DIR", "1");
  // PIP_CERT is set only when a CA file is given.
  if (!ca_file.empty()) env_.set("PIP_CERT", ca_file.string());
}

std::string host_python_version() {
  auto out = run_checked(kHostPython, {"-c", "import sys; print('%d.%d' % sys.version_info[:2])"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string run_checked(const std::string& program, const std::vector<std::string>& args) {
  // Each program gets three minutes before the run is stopped.
  auto r = platform::run_process({.program = program, .args = args, .timeout = std::chrono::minutes(3)});
  // A program that cannot be started records a failure and returns an empty string, so callers
  // keep running.
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error();
    return {};
  }
  // A non-zero exit is recorded with both output streams, but stdout is still returned.
  if (!r->status.success()) {
    ADD_FAILURE() << program << " failed (" << platform::exit_status_text(r->status) << "): " << r->stdout_text
                  << r->stderr_text;
  }
  return r->stdout_text;
}

void build_fake_wheels(const fs::path& dir) { run_checked(kHostPython, {fixture_script().string(), "wheels", dir.string()}); }

void build_runtime_archive(const fs::path& archive, const std::string& top) {
  fs::create_directories(archive.parent_path());
  run_checked(kHostPython, {fixture_script().string(), "runtime", archive.string(), top});
}

void build_development_archive(const fs::path& archive, const std::string& sha) {
  fs::create_directories(archive.parent_path());
  run_checked(kHostPython, {fixture_script().string(), "devarchive", archive.string(), sha});
}

fs::path make_fake_venv(const fs::path& venv, const fs::path& wheels, const std::vector<std::string>& distributions) {
  // The venv is made by the host interpreter. Its bin/python is returned even if creation failed,
  // because run_checked only records the failure.
  run_checked(kHostPython, {"-m", "venv", venv.string()});
  const fs::path python = venv / "bin" / "python";
  // With no distributions, the venv holds only what venv itself installs.
  if (!distributions.empty()) {
    std::vector<std::string> args = {"-m", "pip", "install", "-q", "--no-index", "--find-links", wheels.string()};
    args.insert(args.end(), distributions.begin(), distributions.end());
    run_checked(python.string(), args);
  }
  return python;
}

std::vector<std::string> complete_environment_distributions() {
  // The four main distributions come first, followed by every default dependency package in its
  // listed order.
  std::vector<std::string> out = {"torch", "torchvision", "torchaudio", "transformers"};
  for (auto name : pyenv::kDefaultDependencyPackages) out.emplace_back(name);
  return out;
}

}  // namespace kembry::test
