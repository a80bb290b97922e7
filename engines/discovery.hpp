#pragma once
// Finding llama-server and its libraries in an unpacked tree whose layout differs from build to
// build. The walks never follow a link to a folder, so a link cannot lead a search outside the
// tree or around in a cycle.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/platform_rules.hpp"

namespace kembry::engines {

// Depth-first in listing order; the first match wins. A link named like the server counts only
// when it leads to a regular file inside `folder`.
std::optional<std::filesystem::path> find_llama_server(const std::filesystem::path& folder,
                                                       const PlatformRules& rules = host_rules());

// Appends the libraries below `folder`, depth-first; unreadable folders add nothing.
void collect_dll_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                       const PlatformRules& rules = host_rules());

// Copies the libraries below `source` into `target`; the number copied.
std::expected<std::uint64_t, std::string> copy_cuda_dlls(const std::filesystem::path& source,
                                                         const std::filesystem::path& target,
                                                         const PlatformRules& rules = host_rules());

// Puts every library below `source` next to the server in `executable_folder`, counting each
// one met (also those already in place). `copy_failure` is the message with "{}" for the cause.
std::expected<void, std::string> copy_runtime_dlls(const std::filesystem::path& source,
                                                   const std::filesystem::path& executable_folder,
                                                   std::uint64_t& counter, const std::string& copy_failure,
                                                   const PlatformRules& rules = host_rules());

// True when `path` resolves to a regular file (links followed) inside `folder`.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Linux builds ship without a mode when made on Windows; the server must be executable.
void ensure_executable(const std::filesystem::path& server);

}  // namespace kembry::engines
