#include "pyenv/version_compare.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <tuple>

#include "platform/utf8.hpp"

namespace kembry::pyenv {

std::vector<std::uint64_t> version_number_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (ec == std::errc() && end == text.data() + j) parts.push_back(value);
    i = j;
  }
  return parts;
}

namespace {

constexpr std::int64_t kBelow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kAbove = std::numeric_limits<std::int64_t>::max();

// The order of the suffixes after equal release numbers, as the package index orders them.
struct SuffixKey {
  std::int64_t pre_phase, pre_number, post, dev;
  auto tie() const { return std::tie(pre_phase, pre_number, post, dev); }
};

std::optional<std::int64_t> small_number(const std::ssub_match& m, std::int64_t when_empty) {
  if (!m.matched || m.length() == 0) return when_empty;
  std::int64_t v = 0;
  auto s = m.str();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ParsedVersion {
  std::vector<std::uint64_t> release;
  SuffixKey suffix;
};

std::optional<ParsedVersion> parse_index_version(std::string_view raw) {
  static const std::regex form(
      R"(^v?(\d+(?:\.\d+)*)(?:[-_.]?(a|alpha|b|beta|c|rc|pre|preview)[-_.]?(\d*))?(?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d*))?(?:[-_.]?dev[-_.]?(\d*))?(?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?$)",
      std::regex::icase);
  std::string text(text::trim_unicode(raw));
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  ParsedVersion v;
  v.release = version_number_parts(m[1].str());
  const bool has_pre = m[2].matched;
  const bool has_post = m[4].matched || m[5].matched;
  const bool has_dev = m[7].matched;
  if (has_pre) {
    std::string phase = m[2].str();
    for (auto& c : phase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v.suffix.pre_phase = phase[0] == 'a' ? 0 : (phase[0] == 'b' ? 1 : 2);
    auto n = small_number(m[3], 0);
    if (!n) return std::nullopt;
    v.suffix.pre_number = *n;
  } else {
    // A dev release of the final version sorts before its pre-releases.
    v.suffix.pre_phase = (!has_post && has_dev) ? kBelow : kAbove;
    v.suffix.pre_number = 0;
  }
  if (has_post) {
    auto n = m[4].matched ? small_number(m[4], 0) : small_number(m[6], 0);
    if (!n) return std::nullopt;
    v.suffix.post = *n;
  } else {
    v.suffix.post = kBelow;
  }
  if (has_dev) {
    auto n = small_number(m[7], 0);
    if (!n) return std::nullopt;
    v.suffix.dev = *n;
  } else {
    v.suffix.dev = kAbove;
  }
  return v;
}

// -1, 0 or 1; a list that is a prefix of the other is the smaller one.
int compare_number_lists(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() > b.size() ? 1 : -1;
}

bool compare_by_numbers(std::string_view latest, std::string_view installed) {
  auto a = version_number_parts(latest);
  auto b = version_number_parts(installed);
  if (!a.empty() && !b.empty()) return compare_number_lists(a, b) > 0;
  auto l = text::trim_unicode(latest);
  if (l.empty()) return false;
  return l != text::trim_unicode(installed);
}

}  // namespace

bool compare_versions(std::string_view latest, std::string_view installed) {
  auto a = parse_index_version(latest);
  auto b = parse_index_version(installed);
  if (a && b) {
    if (int c = compare_number_lists(a->release, b->release); c != 0) return c > 0;
    if (a->suffix.tie() != b->suffix.tie()) return a->suffix.tie() > b->suffix.tie();
  }
  return compare_by_numbers(latest, installed);
}

}  // namespace kembry::pyenv
