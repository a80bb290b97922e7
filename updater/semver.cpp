/*
 * Parses version text into SemVer and orders two versions by precedence. parse_semver removes
 * build metadata after the first "+", then the pre-release after the first "-" of what remains,
 * and requires exactly three plain numbers. compare_semver uses the same digit and number helpers
 * to rank pre-release identifiers.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kembry::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Refuses "", "01" and any non-digit; "0" alone passes. from_chars reports an error for values
  // above 2^64-1, so those also return nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1..2" gives "1", "", "2". An empty identifier therefore reaches the
// callers, which refuse it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Only the first "+" splits, so in "1.0.0+a+b" the build identifier is "a+b", and its "+" makes
  // the whole text invalid.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first "-" splits, so "1.0.0-rc-1" has the single pre-release identifier "rc-1", since
  // hyphens are allowed inside identifiers.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && !number(id)) return std::nullopt;  // leading zero or overflow
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // With exactly one side a release, true <=> false is greater, so 1.0.0 ranks above 1.0.0-rc.1;
    // with neither a pre-release, the result is equal.
    return a.prerelease.empty() <=> b.prerelease.empty();  // the release is the greater
  }
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool x_num = all_digits(x);
    bool y_num = all_digits(y);
    if (x_num && y_num) {
      if (auto c = *number(x) <=> *number(y); c != 0) return c;
    } else if (x_num != y_num) {
      return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kembry::updater
