/*
 * Validates, repairs and trims UTF-8 text. valid_sequence decodes one sequence using Unicode's
 * table of well-formed byte ranges, which rules out overlong forms, surrogates and code points
 * past U+10FFFF. It backs validation, repair and trimming. invalid_span sets how many bytes one
 * U+FFFD replaces, so repair turns each maximal invalid subpart into a single replacement
 * character. LossyUtf8Stream holds up to three bytes of an unfinished character between append
 * calls, so a character split across chunks is kept whole; finish flushes what remains. Other
 * helpers trim Unicode spaces, leading BOMs and trailing line ends, or keep the last characters of
 * a text.
 */
#include "platform/utf8.hpp"

#include <algorithm>

namespace kembry::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte sets the length and, for some leads, a narrower range for the second byte. E0
  // needs A0 or more, which rules out overlong forms. ED stops at 9F, which rules out surrogates.
  // F0 needs 90 or more, and F4 stops at 8F, capping at U+10FFFF. C0, C1 and F5 to FF never start
  // a sequence.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid here.
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (out) *out = cp;
  return len;
}

// Bytes to skip for one maximal invalid subpart starting at s[i].
std::size_t invalid_span(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // Counts the lead and the following bytes that still fit the allowed ranges, stopping at the
  // first misfit or at the end; the result is at least 1. For E2 82 'A' it returns 2, so 'A'
  // survives after one U+FFFD.
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

void append_lossy(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // The UTF-8 encoding of U+FFFD, the replacement character.
      out.append("\xEF\xBF\xBD");
      i += invalid_span(s, i);
    }
  }
}

// How many bytes at the end of `s` begin a character that more bytes could still complete.
std::size_t unfinished_tail(std::string_view s) {
  // At most three bytes back, since a four-byte character's lead is at most three bytes from the
  // end.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const std::size_t i = s.size() - k;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    // Holds k bytes only when the lead expects more than k and those k bytes are a valid prefix.
    // An ending of F0 9F holds 2; an ending with an ASCII byte holds 0.
    return len > k && invalid_span(s, i) == k ? k : 0;
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lossy(s, out);
  return out;
}

void LossyUtf8Stream::append(std::string_view bytes, std::string& out) {
  std::string joined;
  if (held_size_ > 0) {
    joined.assign(held_, held_size_);
    joined.append(bytes);
    // bytes now views joined, which must stay alive until the tail is copied into held_ below.
    bytes = joined;
  }
  const std::size_t keep = unfinished_tail(bytes);
  append_lossy(bytes.substr(0, bytes.size() - keep), out);
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end(), held_);
  held_size_ = keep;
}

void LossyUtf8Stream::finish(std::string& out) {
  // Held bytes are an unfinished character, so here they become U+FFFD. Resetting the count lets
  // the stream be used again.
  append_lossy(std::string_view(held_, held_size_), out);
  held_size_ = 0;
}

// On POSIX this repairs the path's raw bytes.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero width space U+200B is not included.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = valid_sequence(s, start, &cp);
    // An invalid byte stops the trim just as any non-space character does.
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = valid_sequence(s, k, &cp);
    if (n == 0 || k + n != end || !is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_start_bom(std::string_view s) {
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

// Counts characters by lead bytes without validating. max_chars 0 gives "". For "aé" (61 C3 A9)
// with max 1, the walk steps back over A9 to C3 and returns "é".
std::string tail_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0 && count < max_chars) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return std::string(s.substr(i));
}

std::string tail_excerpt(std::string_view s, std::size_t max_chars) {
  // Start of the character that ends at `end`: a valid sequence of up to four bytes, else the
  // last byte alone.
  auto char_start = [&](std::size_t end) {
    // Steps back only while the bytes are continuation bytes that form a valid sequence ending at
    // end; a stray byte counts as one character.
    for (std::size_t len = 2; len <= 4 && len <= end; ++len) {
      if ((static_cast<unsigned char>(s[end - len + 1]) & 0xC0) != 0x80) break;
      if (valid_sequence(s, end - len) == len) return end - len;
    }
    return end - 1;
  };
  // One walk back: where the last `max_chars - 1` characters start (room for the ellipsis), and
  // whether a character is left before the last `max_chars`.
  std::size_t i = s.size(), keep = s.size();
  // Reaching the start within max_chars steps means the whole text fits, so it is returned
  // unchanged; exactly max_chars characters also comes back whole.
  for (std::size_t count = 0; count < max_chars; ++count) {
    if (i == 0) return std::string(s);
    if (count + 1 == max_chars) keep = i;
    i = char_start(i);
  }
  if (i == 0) return std::string(s);
  // "abcdef" with max 4: keep ends at 3 and i at 2, giving "…def", four characters in all.
  return "\u2026" + std::string(s.substr(keep));
}

std::string_view trim_end_lines(std::string_view text) {
  // Only the end is trimmed, and only of CR, LF, space and tab.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace kembry::text
