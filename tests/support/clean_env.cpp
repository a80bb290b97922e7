/*
 * Finds which override variables are set in the process environment, and lets
 * ScopedCleanEnvironment unset them for its lifetime. Every change made through set or unset first
 * records the variable's earlier value, or its absence, and the destructor writes those values
 * back.
 */
#include "tests/support/clean_env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace kembry::test {

std::vector<std::string> machine_override_variables() {
  static const char* const fixed[] = {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "PYTHONHOME", "PYTHONPATH",
                                      "http_proxy",         "HTTP_PROXY",     "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",          "ALL_PROXY",      "no_proxy",    "NO_PROXY"};
  std::vector<std::string> out;
  // The name is the text before the first '='; a name already collected is not added twice.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool wanted = name.starts_with("PIP_") ||
                  std::any_of(std::begin(fixed), std::end(fixed), [&](const char* f) { return name == f; });
    if (wanted && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

ScopedCleanEnvironment::ScopedCleanEnvironment() {
  for (const auto& name : machine_override_variables()) unset(name);
}

ScopedCleanEnvironment::~ScopedCleanEnvironment() {
  // A variable that was absent before is unset again; one that existed gets its earlier value
  // back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedCleanEnvironment::remember(const std::string& name) {
  // Only the first touch is recorded, so after set("A","1") and then set("A","2") the destructor
  // restores A as it was before both calls, not "1".
  for (const auto& [n, v] : saved_) {
    if (n == name) return;
  }
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedCleanEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedCleanEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace kembry::test
