#pragma once
// Text helpers shared by every layer: lossy UTF-8 for bytes that reach JSON,
// and trimming by Unicode white space (U+3000 included, which std::isspace misses).
#include <filesystem>
#include <string>
#include <string_view>

namespace kembry::text {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 of bytes that arrive in pieces, without keeping them: the text appended equals
// lossy_utf8 of all the pieces joined. A character split between pieces is held back (three
// bytes at most) until the next piece or finish().
class LossyUtf8Stream {
 public:
  void append(std::string_view bytes, std::string& out);
  void finish(std::string& out);
  std::size_t held() const { return held_size_; }

 private:
  char held_[3] = {};
  std::size_t held_size_ = 0;
};

// A path's bytes as UTF-8 text; undecodable bytes become U+FFFD.
std::string path_text(const std::filesystem::path& path);

bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_bom(std::string_view text);  // every leading U+FEFF
// Without the line breaks (and the blanks before them) that libraries and tools end their
// messages with, so a message does not end in an empty line.
std::string_view trim_end_lines(std::string_view text);

// Last `max_chars` characters (code points) of valid UTF-8 text.
std::string tail_chars(std::string_view text, std::size_t max_chars);

// The text when it has at most `max_chars` characters, else "…" and its last `max_chars - 1`.
// For quoting outside text in a message; a byte that is not part of valid UTF-8 counts as one
// character, so no input makes the excerpt long.
std::string tail_excerpt(std::string_view text, std::size_t max_chars);

}  // namespace kembry::text
