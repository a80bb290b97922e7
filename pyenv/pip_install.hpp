#pragma once
// pip installations from the fastest answering package index, falling back through all three,
// and the PyTorch wheels from their two indexes.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pyenv/settings.hpp"

namespace kembry::pyenv {

struct PipIndexLatency {
  std::string address;
  std::uint64_t latency_ms = 0;
};

// The package index, its first and its second mirror, in the fixed probe and fallback order.
std::array<std::string, 3> pip_index_addresses(const core::Endpoints& endpoints);
// The PyTorch mirror first, then PyTorch's own index.
std::array<std::string, 2> pytorch_index_addresses(const core::Endpoints& endpoints);

inline constexpr std::array<std::string_view, 3> kPyTorchPins = {"torch==2.11.0", "torchvision==0.26.0",
                                                                 "torchaudio==2.11.0"};

// pip verifies certificates against its own store, not the application's. With an extra CA
// (a private mirror) each pip run gets --cert with a bundle of the system's CAs and that CA,
// written to a private temporary file that lives as long as this object.
class PipCertificates {
 public:
  // Error: "准备 pip 证书失败：{}".
  static std::expected<PipCertificates, std::string> prepare(const core::Endpoints& endpoints);
  PipCertificates(PipCertificates&& other) noexcept;
  PipCertificates& operator=(PipCertificates&&) = delete;
  ~PipCertificates();
  // {"--cert", bundle}, or nothing when no extra CA is configured.
  std::vector<std::string> args() const;

 private:
  PipCertificates() = default;
  std::filesystem::path bundle_;
};

// The measured indexes by latency (ties keep probe order), then the silent ones in fixed order.
std::vector<std::string> pip_attempt_order(std::span<const std::string> fixed, std::vector<PipIndexLatency> measured);

// start + (i - 1) * (end - start) / n, rounded down; i counts from 1.
std::uint8_t pip_attempt_percent(std::uint8_t start, std::uint8_t end, std::size_t attempt, std::size_t attempts);

// "-m pip install --disable-pip-version-check --retries 3 --timeout T --index-url I" + packages
std::vector<std::string> pip_install_args(std::string_view timeout, std::string_view index,
                                          std::span<const std::string> packages);

// GET of each index root, one after another, 8 s each; only a 2xx answer records a latency,
// measured to the arrival of the headers. Error: the probe client cannot be built.
std::expected<std::vector<PipIndexLatency>, std::string> probe_pip_indexes(std::span<const std::string> addresses,
                                                                           const PyEnvSettings& settings);

std::expected<void, std::string> select_pip_index_and_install(const PyEnvContext& ctx,
                                                              const std::filesystem::path& python,
                                                              std::span<const std::string> packages,
                                                              std::string_view label, std::uint8_t start,
                                                              std::uint8_t end);

// Events 35 and 43.
std::expected<void, std::string> install_pytorch_cu128(const PyEnvContext& ctx, const std::filesystem::path& python);

}  // namespace kembry::pyenv
