#pragma once
// JSON documents and small text files shared by every subsystem. Documents written to disk are
// `json` (keys sorted); records with a declared key order are `ordered_json`.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace kembry {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a reader accepts. Real documents nest a few levels;
// copying, comparing and writing a value recurse in the JSON library, so depth must stay small.
inline constexpr std::size_t kJsonNestingLimit = 128;

// Sees a document's containers and keys as they are read, before anything is stored. Throwing
// from it ends the read with that exception.
class JsonReadObserver {
 public:
  virtual ~JsonReadObserver() = default;
  virtual void container_start(bool object) = 0;
  virtual void container_end() = 0;
  virtual void key(const std::string& key) = 0;
};

// The one reader of JSON text for everything Kembry takes in. Throws json::parse_error for what
// the JSON grammar refuses, for nesting deeper than kJsonNestingLimit and for a number beyond the
// range of a double; json_error_text gives its text.
json read_json(std::string_view text, JsonReadObserver* observer = nullptr);
ordered_json read_ordered_json(std::string_view text);

json json_string_value(std::string_view text);

// Two-space indent, no line break after the last bracket. Invalid UTF-8 in strings is replaced,
// so a path that is not UTF-8 never makes the writer fail.
std::string to_pretty_json(const json& value);
std::string to_pretty_json(const ordered_json& value);

// Compact text, invalid UTF-8 replaced.
std::string to_compact_json(const ordered_json& value);

// Deepest nesting of arrays and objects in `value` (a scalar counts 0), counted without recursion.
std::size_t json_nesting_depth(const json& value);

// A document to be stored as to_pretty_json writes it, or, when read_json could not take it
// back because it nests deeper than kJsonNestingLimit, the reason ("nesting deeper than 128
// levels"). Stores of documents that hold values from outside write through it, so what is
// written can always be read.
std::expected<std::string, std::string> to_storable_json(const json& document);

// The reader's description, then " at line L column C" when the error has a position.
std::string json_error_text(const std::exception& error);

// The system's message for the code, then " (os error N)".
std::string error_text(const std::error_code& error);
std::string error_text(int errno_value);

// Creates or truncates the file in place and writes the bytes; no temporary file.
std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text);
inline std::expected<void, std::error_code> write_owned_text_file(std::filesystem::path path, std::string text) {
  return write_text_file(path, text);
}

// Whole documents that replace an earlier version: a temporary file beside the target, then rename.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text);
// The same through a temporary name the caller chose; it must not exist yet.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                           const std::filesystem::path& temporary);
// Whether `name` is one of the temporaries that the first form makes beside `path`
// ("{name}.tmp-{pid}-{n}"): what a writer killed before its rename leaves.
bool is_atomic_temporary_of(const std::filesystem::path& path, std::string_view name);

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Skips every leading byte-order mark, then reads with read_json.
json parse_manifest_text(std::string_view text);

// Leading byte-order marks skipped, Unicode white space trimmed; empty means no version.
std::string read_version_text(std::string_view text);

// Writes ,"percent":N (the comma only when the object already has members) into a compact
// object being written by hand.
void serialize_percent_field(std::string& out, bool first_member, std::uint8_t percent);

std::string manifest_save_error(const std::error_code& error);

}  // namespace kembry
