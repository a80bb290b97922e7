/*
 * Decides whether one version text is newer than another. compare_versions runs both texts through
 * parse_index_version, which scans the package index's version grammar into a list of release
 * numbers and a four-field SuffixKey. When both texts parse, the releases are compared element by
 * element and then the suffix keys are compared as tuples. When either text fails to parse, or the
 * two parse as equal, compare_by_numbers compares the digit runs that version_number_parts
 * extracts. Only when one of the texts has no digits does it fall back to comparing the trimmed
 * texts.
 */
#include "pyenv/version_compare.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <cctype>
#include <initializer_list>
#include <string>
#include <tuple>

#include "platform/utf8.hpp"

namespace kembry::pyenv {

// Non-digit bytes are skipped one at a time, so "1.2rc3" gives 1, 2, 3. from_chars fails here only
// on overflow, and such a run is dropped without ending the scan.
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

// These mark an absent suffix part so that it sorts below or above every parsed number. Parsed
// numbers are never negative, because digits() admits no sign.
constexpr std::int64_t kBelow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kAbove = std::numeric_limits<std::int64_t>::max();

// The order of the suffixes after equal release numbers, as the package index orders them.
struct SuffixKey {
  // Fields are compared in this order. For example, 5.0.0rc1 is {2, 1, kBelow, kAbove} and 5.0.0
  // is {kAbove, 0, kBelow, kAbove}, so the final release wins on the first field.
  std::int64_t pre_phase, pre_number, post, dev;
  auto tie() const { return std::tie(pre_phase, pre_number, post, dev); }
};

// Digits as a number; none gives `when_empty`, too many for 63 bits nothing.
std::optional<std::int64_t> small_number(std::string_view digits, std::int64_t when_empty) {
  if (digits.empty()) return when_empty;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

struct ParsedVersion {
  std::vector<std::uint64_t> release;
  SuffixKey suffix;
};

// Reads the package index's version form left to right, one pass, no backtracking:
//   v? N(.N)* ([-_.]? pre [-_.]? N?)? (-N | [-_.]? post [-_.]? N?)? ([-_.]? dev [-_.]? N?)? (+L([-_.]L)*)?
// letters in any case. No keyword is a prefix of another whose remainder could start a later
// part, so taking the longest keyword that fits never refuses a text the grammar accepts.
class VersionScanner {
 public:
  explicit VersionScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  // Only the text is lowered, so `word` must already be lower case. On a mismatch pos_ stays where
  // it was, which keeps the caller's rewinds simple.
  bool literal(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text_[pos_ + i])) != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }
  // The first of `words` (longest listed first where one begins another) that comes next.
  std::optional<std::string_view> keyword(std::initializer_list<std::string_view> words) {
    // Order decides the match. "alpha" is tried before "a", so "1.0alpha2" is not read as "a"
    // followed by a leftover "lpha2" that would refuse the whole text.
    for (auto w : words) {
      if (literal(w)) return w;
    }
    return std::nullopt;
  }
  // This consumes at most one separator character.
  void separator() {
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '_' || text_[pos_] == '.')) ++pos_;
  }
  std::string_view digits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  std::string_view alnum() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  char next() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<ParsedVersion> parse_index_version(std::string_view raw) {
  VersionScanner s(text::trim_unicode(raw));
  s.literal("v");
  std::size_t release_start = s.pos();
  if (s.digits().empty()) return std::nullopt;
  // A dot followed by digits extends the release. A dot without digits is put back so that it can
  // serve as the separator before a suffix: in "1.0.post1" the release is "1.0" and ".post1" is
  // read as a post part.
  for (;;) {
    std::size_t mark = s.pos();
    if (s.next() == '.') {
      s.reset(mark + 1);
      if (!s.digits().empty()) continue;
    }
    s.reset(mark);
    break;
  }
  ParsedVersion v;
  // "1.10.3" gives {1, 10, 3}. The slice holds only digits, dots and the optional "v" skipped
  // before it.
  v.release = version_number_parts(s.slice(release_start));

  std::optional<std::string_view> pre_phase, pre_digits, post_digits, dev_digits;
  // Each optional part saves the position, takes a separator and rewinds when no keyword follows.
  // A separator is therefore consumed only as part of a suffix.
  std::size_t mark = s.pos();
  s.separator();
  if (auto phase = s.keyword({"alpha", "a", "beta", "b", "c", "rc", "preview", "pre"})) {
    pre_phase = phase;
    s.separator();
    // The number may be empty: "1.0a" gets pre number 0 through small_number's when_empty.
    pre_digits = s.digits();
  } else {
    s.reset(mark);
  }

  mark = s.pos();
  // An implicit post release, "1.0-3", is post 3. A '-' without digits is rewound so the keyword
  // form can use it as a separator, as in "1.0-post2".
  if (s.next() == '-') {
    s.reset(mark + 1);
    if (auto n = s.digits(); !n.empty()) post_digits = n;
  }
  if (!post_digits) {
    s.reset(mark);
    s.separator();
    if (s.keyword({"post", "rev", "r"})) {
      s.separator();
      post_digits = s.digits();
    } else {
      s.reset(mark);
    }
  }

  mark = s.pos();
  s.separator();
  if (s.literal("dev")) {
    s.separator();
    dev_digits = s.digits();
  } else {
    s.reset(mark);
  }

  // A local label is one or more alphanumeric segments joined by single separators; "1.0+" or
  // "1.0+a..b" is refused. Labels never enter SuffixKey.
  if (s.next() == '+') {
    s.reset(s.pos() + 1);
    if (s.alnum().empty()) return std::nullopt;
    while (s.next() == '-' || s.next() == '_' || s.next() == '.') {
      s.separator();
      if (s.alnum().empty()) return std::nullopt;
    }
  }
  // Any leftover text refuses the version, so "1.0x" falls back to digit comparison.
  if (!s.at_end()) return std::nullopt;

  if (pre_phase) {
    char first = (*pre_phase)[0];
    // Ranks come from the first letter: alpha/a give 0 and beta/b give 1. c, rc, preview and pre
    // all give 2, so "rc1" equals "c1".
    v.suffix.pre_phase = first == 'a' ? 0 : (first == 'b' ? 1 : 2);
    auto n = small_number(*pre_digits, 0);
    if (!n) return std::nullopt;
    v.suffix.pre_number = *n;
  } else {
    // A dev release of the final version sorts before its pre-releases.
    v.suffix.pre_phase = (!post_digits && dev_digits) ? kBelow : kAbove;
    v.suffix.pre_number = 0;
  }
  if (post_digits) {
    auto n = small_number(*post_digits, 0);
    if (!n) return std::nullopt;
    v.suffix.post = *n;
  } else {
    // With no post part, any post release of the same version sorts above.
    v.suffix.post = kBelow;
  }
  if (dev_digits) {
    auto n = small_number(*dev_digits, 0);
    if (!n) return std::nullopt;
    v.suffix.dev = *n;
  } else {
    // With no dev part, a dev release sorts below the same version without one. For example,
    // 5.0.0.dev1 is {kBelow, 0, kBelow, 1}, which is below 5.0.0rc1.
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
  // If either text lacks digits, any non-blank latest that differs from installed counts as newer;
  // "main" against "abc" gives true.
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
    // Releases that differ decide first; the suffix is consulted only when they are equal.
    if (a->suffix.tie() != b->suffix.tie()) return a->suffix.tie() > b->suffix.tie();
  }
  return compare_by_numbers(latest, installed);
}

}  // namespace kembry::pyenv
