#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence. The updater offers a version
// only when it is strictly newer than the running one.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // metadata after "+"; never part of precedence
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then the pre-release
// identifiers one by one (numeric below alphanumeric, numbers by value, text by ASCII).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kembry::updater
