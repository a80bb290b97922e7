/*
 * Text helpers for stored names: reducing a name to a safe character set, spotting C0 controls,
 * and printing Unix seconds.
 */
#include "core/names.hpp"

namespace kembry {

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      out += '_';  // one per character: continuation bytes (10xxxxxx) are skipped
    } else if ((c & 0xC0) == 0x80 && i == 0) {
      out += '_';
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // DEL (0x7F) and every byte above it are not counted.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

std::string unix_timestamp_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since < system_clock::duration::zero()) return "unknown";
  return std::to_string(duration_cast<seconds>(since).count());
}

std::string unix_timestamp_text() { return unix_timestamp_text(std::chrono::system_clock::now()); }

}  // namespace kembry
