#pragma once
// The dedicated Python runtime below the Transformers folder, shared by both environments.
#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "pyenv/settings.hpp"

namespace kembry::pyenv {

struct PythonRuntimeLayout {
  std::filesystem::path root;         // R = T/python-runtime
  std::filesystem::path dir;          // D = R/python312
  std::filesystem::path interpreter;  // P = D/bin/python3
  std::filesystem::path staging;      // S = R/python312-staging
  std::filesystem::path backup;       // the previous D while a new one is swapped in
  std::filesystem::path archive;      // A = R/<archive name>
};

PythonRuntimeLayout python_runtime_layout(const std::filesystem::path& transformers, const PyEnvSettings& settings);

// The release download, then its mirror.
std::array<std::string, 2> python_runtime_addresses(const PyEnvSettings& settings);

// Accepts a runtime that passes the quick check (no event, no network); otherwise downloads,
// unpacks and verifies a new one (events 5, 12, 16). An earlier runtime is replaced only once
// the new one is unpacked, and comes back when the swap or the verification fails.
std::expected<std::filesystem::path, std::string> ensure_python_runtime(const PyEnvContext& ctx,
                                                                        const std::filesystem::path& transformers);

// Streams each address in turn to `archive` until one gives a 2xx body (that matches the pinned
// SHA-256, when one is set). Error: the heading line and one line per address.
std::expected<void, std::string> download_python_runtime(const PyEnvSettings& settings,
                                                         const std::filesystem::path& archive,
                                                         std::span<const std::string> addresses);

}  // namespace kembry::pyenv
