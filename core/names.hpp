#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace kembry {

// Every character but an ASCII letter, digit, "-" or "_" becomes one "_" (per code point).
std::string sanitize_name(std::string_view name);

// A C0 control character anywhere in the text: the store refuses such names and paths (the
// system would end a path at a NUL, and a line break in a name breaks every listing of it).
bool has_control_character(std::string_view text);

// Whole Unix seconds in decimal; "unknown" before 1970.
std::string unix_timestamp_text();
std::string unix_timestamp_text(std::chrono::system_clock::time_point now);

}  // namespace kembry
