#pragma once
// JSON values that cannot be read, as a hostile peer or a damaged file holds them: tokens of
// about 200 KB that the reader stops in (the JSON library quotes the whole token in its message)
// and nesting far beyond the bound. Every route that reads outside text is tried with all of them.
#include <string>
#include <vector>

namespace kembry::test {

struct HostileJsonValue {
  std::string name;
  std::string text;         // the value, to be put where a route expects one
  std::string description;  // how the reader's text for it starts; then " at line L column C"
};

// Whether `text` is `start`, maybe more of the excerpt, and " at line L column C", all short.
inline bool is_short_refusal(const std::string& text, const std::string& start, int line = 1) {
  const std::string position = " at line " + std::to_string(line) + " column ";
  auto at = text.rfind(position);
  if (!text.starts_with(start) || at == std::string::npos || at < start.size() || text.size() > 400) return false;
  auto column = text.substr(at + position.size());
  return !column.empty() && column.find_first_not_of("0123456789") == std::string::npos;
}

// Each value about `length` bytes (a command line argument holds at most 128 KiB).
inline std::vector<HostileJsonValue> hostile_json_values(std::size_t length = 200000) {
  const std::string a(length, 'a');
  const std::string digits = "1" + std::string(length, '0');
  const std::string tail(31, 'a');
  return {
      {"long string ending in a control character", "\"" + a + "\x01\"",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001; last read: '\xE2\x80\xA6" + tail + "<U+0001>'"},
      {"long string with a bad escape", "\"" + a + "\\x\"",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: "
       "'\xE2\x80\xA6" + std::string(37, 'a') + "\\x'"},
      {"long string with a byte that is not UTF-8", "\"" + a + "\xFF\"",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\xE2\x80\xA6" +
           std::string(38, 'a') + "\xFF'"},
      // Runs to the end of the document, so what follows it ends the excerpt.
      {"unterminated long string", "\"" + a,
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\xE2\x80\xA6" +
           std::string(20, 'a')},
      {"long number followed by garbage", digits + "e!",
       "syntax error while parsing value - invalid number; expected '+', '-', or digit after exponent; last read: "
       "'\xE2\x80\xA6" + std::string(37, '0') + "e!'"},
      {"long number beyond range", digits, "number overflow parsing '\xE2\x80\xA6" + std::string(39, '0') + "'"},
      {"nesting far beyond the bound", std::string(length / 2, '[') + std::string(length / 2, ']'),
       "nesting deeper than 128 levels"},
  };
}

}  // namespace kembry::test
