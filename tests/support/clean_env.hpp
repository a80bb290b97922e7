#pragma once
// The machines this project runs on set variables that change how pip, Python and HTTP
// clients behave (PIP_*, REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, PYTHONHOME, PYTHONPATH, proxies).
// A test that depends on them being absent holds a ScopedCleanEnvironment.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kembry::test {

// The names of those variables that are set right now: every PIP_* variable,
// REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, PYTHONHOME, PYTHONPATH, and http_proxy, https_proxy,
// all_proxy, no_proxy in both letter cases. Handy for ProcessSpec::env_unset.
std::vector<std::string> machine_override_variables();

// Unsets machine_override_variables() for its lifetime and puts every variable it touched
// (including those changed through set/unset) back as it was. Not thread-safe: create it
// before starting threads that read the environment.
class ScopedCleanEnvironment {
 public:
  ScopedCleanEnvironment();
  ~ScopedCleanEnvironment();
  ScopedCleanEnvironment(const ScopedCleanEnvironment&) = delete;
  ScopedCleanEnvironment& operator=(const ScopedCleanEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kembry::test
