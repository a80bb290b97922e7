#pragma once
// Real Python for the Transformers environment tests: Debian's interpreter, a clean child
// environment, and the fake wheels and archives the loopback package index serves.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/clean_env.hpp"

namespace kembry::test {

inline constexpr const char* kHostPython = "/usr/bin/python3";

// The environment of every child a test starts: what would steer pip or Python elsewhere
// (PIP_*, PYTHONHOME, PYTHONPATH, CA bundle overrides, proxies) is gone for the object's
// lifetime; pip reads no configuration file and, when given, trusts the test CA.
class CleanPythonEnvironment {
 public:
  explicit CleanPythonEnvironment(const std::filesystem::path& ca_file = {});
  ScopedCleanEnvironment& variables() { return env_; }

 private:
  ScopedCleanEnvironment env_;
};

// "3.11" for the host's interpreter.
std::string host_python_version();

// Fake wheels in `dir`, with dir/index.json listing the files of each normalised project.
void build_fake_wheels(const std::filesystem::path& dir);
// A tar.gz whose single top folder `top` holds bin/python3, a wrapper of the host's Python.
void build_runtime_archive(const std::filesystem::path& archive, const std::string& top = "python");
// The source archive of one commit: top folder transformers-<sha>/, built by an in-tree backend.
void build_development_archive(const std::filesystem::path& archive, const std::string& sha);

// A virtual environment of the host's Python holding the given fake distributions, installed
// offline from `wheels`. Returns its bin/python.
std::filesystem::path make_fake_venv(const std::filesystem::path& venv, const std::filesystem::path& wheels,
                                     const std::vector<std::string>& distributions);

// The 28 default distributions and the four main ones, as pip names them.
std::vector<std::string> complete_environment_distributions();

// Runs a program to the end; fails the test when it cannot start or fails.
std::string run_checked(const std::string& program, const std::vector<std::string>& args);

}  // namespace kembry::test
