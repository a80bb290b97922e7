#pragma once
// Everything about release assets and runtime files that differs between platforms. The
// selection code reads only this table, so the Windows names stay testable on Linux and the
// running application uses the Linux table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kembry::engines {

// One official build, in preference order (the row's index is its rank).
struct OfficialVariant {
  std::string label;         // shown and replied as recommended_variant
  std::string nvidia_label;  // the label when offered to an NVIDIA GPU; empty: `label`
  std::vector<std::string> suffixes;  // lower-case endings of the main asset's name
  std::string companion;     // CUDA runtime archive (exact name, any letter case); empty: none
  // Offered to a detected NVIDIA GPU whose driver major is at least this.
  std::optional<std::uint32_t> nvidia_min_driver;
  bool for_amd = false;
  bool for_everyone = false;  // the CPU build
  std::string reason_note;         // appended to the reason text
  std::string nvidia_reason_note;  // the note when offered to an NVIDIA GPU; empty: `reason_note`
};

// An official asset name containing `marker` is that CUDA build.
struct OfficialCudaBuild {
  std::string marker;
  std::string companion;
  std::string variant;  // manifest `variant`
};

struct DedicatedRules {
  std::vector<std::string> platform_words;  // "win"; "linux", "ubuntu"
  // false: the words are matched as substrings (the Windows names); true: as whole tokens
  // between "-", "_" and "." so "win" never matches "darwin".
  bool words_as_tokens = false;
  std::vector<std::string> base_required;   // besides a platform word: "cpu", "x64"
  std::vector<std::string> base_forbidden;  // tokens (or substrings) that rule a base out
};

enum class LibraryKind { dll, shared_object };

struct PlatformRules {
  std::string name;                             // "windows", "linux"
  std::string server_name;                      // "llama-server.exe"
  std::vector<std::string> archive_extensions;  // lower-case, with the dot: ".zip", ".tar.gz"
  LibraryKind libraries = LibraryKind::dll;
  std::vector<OfficialVariant> official;
  std::vector<OfficialCudaBuild> official_cuda;
  DedicatedRules dedicated;
};

const PlatformRules& windows_rules();
const PlatformRules& linux_rules();
// The table of the platform this build runs on.
const PlatformRules& host_rules();

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ends_with(std::string_view text, std::string_view suffix);
bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

// "llama-server.exe" in any ASCII letter case.
bool is_server_name(const PlatformRules& rules, std::string_view file_name);
// A ".dll" (not a bare ".dll"), or on Linux a name ending ".so" or holding ".so.".
bool is_library_name(const PlatformRules& rules, std::string_view file_name);
// Ends with one of the archive extensions (any letter case) after at least one character.
bool is_archive_name(const PlatformRules& rules, std::string_view file_name);
// The extension that `file_name` ends with, lower-case, or empty.
std::string archive_extension(const PlatformRules& rules, std::string_view file_name);

// The manifest variant and the CUDA companion of an official asset.
struct OfficialBuild {
  std::string variant;
  std::string companion;  // empty: none
};
OfficialBuild official_build_of(const PlatformRules& rules, std::string_view asset_name);

// Dedicated assets (names compared lower-cased).
bool has_platform_word(const PlatformRules& rules, std::string_view lower_name);
bool is_dedicated_base(const PlatformRules& rules, std::string_view name);
bool is_dedicated_cuda(const PlatformRules& rules, std::string_view name);
bool is_dedicated_cuda_runtime(const PlatformRules& rules, std::string_view name, std::string_view cuda_version);

}  // namespace kembry::engines
