/*
 * Builds the Windows and Linux rule tables once each and answers name questions against them:
 * which file is the server, a shared library or an archive, which CUDA build an official asset is,
 * and whether a dedicated asset is a base, a CUDA build or a CUDA runtime. Names are lower-cased
 * in ASCII before any match. The dedicated checks differ only through DedicatedRules: Windows
 * matches words as substrings, Linux as whole tokens.
 */
#include "engines/platform_rules.hpp"

#include <algorithm>

namespace kembry::engines {
namespace {

PlatformRules make_windows() {
  PlatformRules r;
  r.name = "windows";
  r.server_name = "llama-server.exe";
  r.archive_extensions = {".zip"};
  r.libraries = LibraryKind::dll;
  const std::string cuda_note = "，并配套下载同一 Release 的 CUDA DLL 压缩包";
  // Row order is preference: CUDA 13.5 needs a driver major of at least 581, CUDA 12.4 at least
  // 551, Vulkan is for AMD, and the CPU row is offered to every machine.
  r.official = {
      {.label = "NVIDIA CUDA 13.5",
       .suffixes = {"-bin-win-cuda-13.5-x64.zip"},
       .companion = "cudart-llama-bin-win-cuda-13.5-x64.zip",
       .nvidia_min_driver = 581,
       .reason_note = cuda_note},
      {.label = "NVIDIA CUDA 12.4",
       .suffixes = {"-bin-win-cuda-12.4-x64.zip"},
       .companion = "cudart-llama-bin-win-cuda-12.4-x64.zip",
       .nvidia_min_driver = 551,
       .reason_note = cuda_note},
      {.label = "AMD Radeon Vulkan",
       .suffixes = {"-bin-win-vulkan-x64.zip"},
       .for_amd = true,
       .reason_note = "；Vulkan 后端需要系统已安装支持 Vulkan 的 AMD 显卡驱动"},
      {.label = "CPU", .suffixes = {"-bin-win-cpu-x64.zip"}, .for_everyone = true},
  };
  // official_build_of tries these markers in this order and takes the first one contained.
  r.official_cuda = {
      {"-cuda-13.5-x64.zip", "cudart-llama-bin-win-cuda-13.5-x64.zip", "NVIDIA CUDA 13.5"},
      {"-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", "NVIDIA CUDA 12.4"},
  };
  // Substring matching: a Windows base needs "win", "cpu" and "x64" somewhere in its name.
  r.dedicated = {.platform_words = {"win"},
                 .words_as_tokens = false,
                 .base_required = {"cpu", "x64"},
                 .base_forbidden = {}};
  return r;
}

// llama.cpp publishes no Linux CUDA build; an NVIDIA GPU runs the Vulkan build through the
// driver's Vulkan ICD, then falls back to the CPU build. The CPU asset carries no "cpu" word.
PlatformRules make_linux() {
  PlatformRules r;
  r.name = "linux";
  r.server_name = "llama-server";
  r.archive_extensions = {".tar.gz", ".zip"};
  r.libraries = LibraryKind::shared_object;
  // A minimum driver of 0 offers the Vulkan row to any detected NVIDIA GPU, with the NVIDIA label
  // and note.
  r.official = {
      {.label = "AMD Radeon Vulkan",
       .nvidia_label = "NVIDIA Vulkan",
       .suffixes = {"-bin-ubuntu-vulkan-x64.tar.gz", "-bin-ubuntu-vulkan-x64.zip"},
       .nvidia_min_driver = 0,
       .for_amd = true,
       .reason_note = "；Vulkan 后端需要系统已安装支持 Vulkan 的 AMD 显卡驱动",
       .nvidia_reason_note =
           "；llama.cpp 没有官方 Linux CUDA 构建，NVIDIA 显卡通过 Vulkan 后端运行，需要系统已安装支持 Vulkan 的 NVIDIA 驱动"},
      {.label = "CPU", .suffixes = {"-bin-ubuntu-x64.tar.gz", "-bin-ubuntu-x64.zip"}, .for_everyone = true},
  };
  r.dedicated = {.platform_words = {"linux", "ubuntu"},
                 .words_as_tokens = true,
                 .base_required = {"x64"},
                 .base_forbidden = {"cuda", "vulkan", "rocm", "hip"}};
  return r;
}

bool is_token_separator(char c) { return c == '-' || c == '_' || c == '.'; }

std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one past the end to flush the last token, and empty runs between adjacent
  // separators are dropped: "llama-b1-bin-ubuntu-x64.tar.gz" gives llama, b1, bin, ubuntu, x64,
  // tar, gz.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_token_separator(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool has_word(const DedicatedRules& d, std::string_view lower_name, std::string_view word) {
  if (!d.words_as_tokens) return contains(lower_name, word);
  auto tokens = tokens_of(lower_name);
  return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

// `{word}{rest}` where the word starts a token (Linux) or anywhere (Windows).
bool has_word_then(const DedicatedRules& d, std::string_view lower_name, std::string_view word, std::string_view rest) {
  std::string needle = std::string(word) + std::string(rest);
  // Every occurrence is tried, because one inside a token must not hide a later one that starts a
  // token; with substring rules the first occurrence already returns true.
  for (std::size_t at = lower_name.find(needle); at != std::string_view::npos; at = lower_name.find(needle, at + 1)) {
    if (!d.words_as_tokens || at == 0 || is_token_separator(lower_name[at - 1])) return true;
  }
  return false;
}

// Unlike archive_extension, this accepts a name that is nothing but the extension.
bool has_archive_extension(const PlatformRules& rules, std::string_view lower_name) {
  return std::any_of(rules.archive_extensions.begin(), rules.archive_extensions.end(),
                     [&](const std::string& ext) { return ends_with(lower_name, ext); });
}

}  // namespace

const PlatformRules& windows_rules() {
  static const PlatformRules rules = make_windows();
  return rules;
}

const PlatformRules& linux_rules() {
  static const PlatformRules rules = make_linux();
  return rules;
}

const PlatformRules& host_rules() { return linux_rules(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; every other byte, UTF-8 sequences included, passes through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_server_name(const PlatformRules& rules, std::string_view file_name) {
  return ascii_iequals(file_name, rules.server_name);
}

bool is_library_name(const PlatformRules& rules, std::string_view file_name) {
  std::string lower = ascii_lower(file_name);
  if (rules.libraries == LibraryKind::dll) {
    // The last dot decides, and a dot at index 0 rejects a bare ".dll"; "Foo.DLL" matches after
    // lower-casing.
    auto dot = lower.rfind('.');
    return dot != std::string::npos && dot != 0 && lower.substr(dot + 1) == "dll";
  }
  // libfoo.so, libfoo.so.1, libfoo.so.1.2.3; a bare ".so" is a hidden file, not a library.
  if (lower.size() > 3 && ends_with(lower, ".so")) return true;
  // A ".so." at index 0 is rejected like a bare ".so", so "libfoo.so.1" matches and ".so.1" does
  // not.
  auto at = lower.find(".so.");
  return at != std::string::npos && at != 0;
}

std::string archive_extension(const PlatformRules& rules, std::string_view file_name) {
  std::string lower = ascii_lower(file_name);
  // Extensions are tried in table order, so on Linux ".tar.gz" is checked before ".zip"; the name
  // must be longer than the extension.
  for (const auto& ext : rules.archive_extensions) {
    if (lower.size() > ext.size() && ends_with(lower, ext)) return ext;
  }
  return {};
}

bool is_archive_name(const PlatformRules& rules, std::string_view file_name) {
  return !archive_extension(rules, file_name).empty();
}

OfficialBuild official_build_of(const PlatformRules& rules, std::string_view asset_name) {
  std::string lower = ascii_lower(asset_name);
  for (const auto& cuda : rules.official_cuda) {
    if (contains(lower, cuda.marker)) return {cuda.variant, cuda.companion};
  }
  return {"CPU", ""};
}

bool has_platform_word(const PlatformRules& rules, std::string_view lower_name) {
  const auto& d = rules.dedicated;
  return std::any_of(d.platform_words.begin(), d.platform_words.end(),
                     [&](const std::string& w) { return has_word(d, lower_name, w); });
}

bool is_dedicated_base(const PlatformRules& rules, std::string_view name) {
  const auto& d = rules.dedicated;
  std::string lower = ascii_lower(name);
  // Any name holding "cudart" is a CUDA runtime archive, never a base or a CUDA build.
  if (!has_archive_extension(rules, lower) || contains(lower, "cudart")) return false;
  if (!has_platform_word(rules, lower)) return false;
  for (const auto& w : d.base_required) {
    if (!has_word(d, lower, w)) return false;
  }
  for (const auto& w : d.base_forbidden) {
    if (has_word(d, lower, w)) return false;
  }
  return true;
}

bool is_dedicated_cuda(const PlatformRules& rules, std::string_view name) {
  const auto& d = rules.dedicated;
  std::string lower = ascii_lower(name);
  if (!has_archive_extension(rules, lower) || contains(lower, "cudart")) return false;
  if (!has_word(d, lower, "x64")) return false;
  // The platform word must be followed directly by "-cuda-": "llama-b1-bin-win-cuda-12.4-x64.zip"
  // passes through "win-cuda-", and on Linux "ubuntu-cuda-" must also start a token.
  return std::any_of(d.platform_words.begin(), d.platform_words.end(),
                     [&](const std::string& w) { return has_word_then(d, lower, w, "-cuda-"); });
}

bool is_dedicated_cuda_runtime(const PlatformRules& rules, std::string_view name, std::string_view cuda_version) {
  std::string lower = ascii_lower(name);
  if (!has_archive_extension(rules, lower) || !contains(lower, "cudart")) return false;
  // The version is matched as a substring after "cuda-": "12.4" finds
  // "cudart-llama-bin-win-cuda-12.4-x64.zip".
  if (!contains(lower, "cuda-" + std::string(cuda_version))) return false;
  return has_platform_word(rules, lower);
}

}  // namespace kembry::engines
