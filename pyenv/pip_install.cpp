/*
 * Installs Python packages with pip by trying several package indexes in turn until one run
 * succeeds. The general path probes the three indexes, orders them by measured latency with
 * unanswered ones appended, and runs pip against each in that order. PyTorch is installed from its
 * two fixed indexes instead. Each pip run reports progress first and may carry a --cert option
 * from a PipCertificates object, which owns a temporary CA bundle file for as long as the
 * installation runs. Failures from every attempt are collected into one error text.
 */
#include "pyenv/pip_install.hpp"

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/json_text.hpp"
#include "platform/http.hpp"
#include "pyenv/hidden_command.hpp"
#include "platform/utf8.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

// Trailing slashes are stripped so the path's own leading slash is not doubled: "o//" with
// "/simple" gives "o/simple".
std::string address(std::string_view origin, std::string_view path) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}{}", origin, path);
}

// Separates attempts with a blank line; an empty list gives an empty string.
std::string joined_attempts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

platform::ProcessSpec pip_command(const fs::path& python, std::string_view timeout, std::string_view index,
                                  std::span<const std::string> packages, const PipCertificates& certificates) {
  platform::ProcessSpec launch;
  launch.program = python.string();
  launch.args = pip_install_args(timeout, index, packages);
  // Options go before the packages: after "install", pip reads them anywhere on the line.
  auto cert = certificates.args();
  // Position 3 is just after "-m", "pip", "install", so the certificate options come before the
  // index and package arguments.
  launch.args.insert(launch.args.begin() + 3, cert.begin(), cert.end());
  return launch;
}

}  // namespace

std::expected<PipCertificates, std::string> PipCertificates::prepare(const core::Endpoints& endpoints) {
  PipCertificates out;
  // With no extra CA, bundle_ stays empty, so args() adds nothing and the destructor deletes
  // nothing.
  if (endpoints.extra_ca_file.empty()) return out;
  auto pem = platform::trusted_ca_bundle_text(endpoints.extra_ca_file);
  if (!pem) return std::unexpected(fmt::format("准备 pip 证书失败：{}", pem.error()));
  // mkstemps replaces the six X characters; the 4 tells it the last four characters, ".pem", are a
  // suffix to keep.
  std::string name = (fs::temp_directory_path() / "kembry-pip-ca-XXXXXX.pem").string();
  int fd = ::mkstemps(name.data(), 4);  // 0600, a name of its own
  if (fd < 0) return std::unexpected(fmt::format("准备 pip 证书失败：{}", error_text(errno)));
  // bundle_ is set before writing, so if a write or close fails, destroying `out` on the error
  // return deletes the partly written file.
  out.bundle_ = name;
  const char* p = pem->data();
  std::size_t left = pem->size();
  // write may take only part of the buffer, so the loop advances by what was written; EINTR
  // retries, and a zero or negative result is an error.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("准备 pip 证书失败：{}", error_text(err)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("准备 pip 证书失败：{}", error_text(errno)));
  return out;
}

// The moved-from object is left with an empty path, so only one object deletes the file.
PipCertificates::PipCertificates(PipCertificates&& other) noexcept : bundle_(std::exchange(other.bundle_, {})) {}

// Errors from removing the file are ignored.
PipCertificates::~PipCertificates() {
  if (bundle_.empty()) return;
  std::error_code ec;
  fs::remove(bundle_, ec);
}

std::vector<std::string> PipCertificates::args() const {
  if (bundle_.empty()) return {};
  return {"--cert", bundle_.string()};
}

std::array<std::string, 3> pip_index_addresses(const core::Endpoints& e) {
  return {address(e.pypi_origin, "/simple"), address(e.pypi_mirror_origin, "/pypi/web/simple"),
          address(e.pypi_mirror2_origin, "/pypi/simple")};
}

std::array<std::string, 2> pytorch_index_addresses(const core::Endpoints& e) {
  return {address(e.pytorch_mirror_origin, "/pytorch/whl/cu128"), address(e.pytorch_index_origin, "/whl/cu128")};
}

// Example: fixed {A, B, C} and measured {C: 120, A: 300} give C, A, B. Measured addresses are kept
// even when they are not in `fixed`.
std::vector<std::string> pip_attempt_order(std::span<const std::string> fixed, std::vector<PipIndexLatency> measured) {
  std::stable_sort(measured.begin(), measured.end(),
                   [](const PipIndexLatency& a, const PipIndexLatency& b) { return a.latency_ms < b.latency_ms; });
  std::vector<std::string> order;
  for (const auto& m : measured) order.push_back(m.address);
  for (const auto& f : fixed) {
    if (std::find(order.begin(), order.end(), f) == order.end()) order.push_back(f);
  }
  return order;
}

// Attempt counts from 1. Example: start 50, end 80, three attempts give 50, 60 and 70, so the last
// attempt stays below `end`.
std::uint8_t pip_attempt_percent(std::uint8_t start, std::uint8_t end, std::size_t attempt, std::size_t attempts) {
  if (attempts == 0 || end <= start) return start;
  return static_cast<std::uint8_t>(start + ((attempt - 1) * static_cast<std::size_t>(end - start)) / attempts);
}

std::vector<std::string> pip_install_args(std::string_view timeout, std::string_view index,
                                          std::span<const std::string> packages) {
  std::vector<std::string> args = {"-m",      "pip",   "install",           "--disable-pip-version-check",
                                   "--retries", "3",   "--timeout",         std::string(timeout),
                                   "--index-url", std::string(index)};
  args.insert(args.end(), packages.begin(), packages.end());
  return args;
}

std::expected<void, std::string> select_pip_index_and_install(const PyEnvContext& ctx, const fs::path& python,
                                                              std::span<const std::string> packages,
                                                              std::string_view label, std::uint8_t start,
                                                              std::uint8_t end) {
  // A probe failure aborts before any pip run; indexes that merely did not answer are still tried,
  // last.
  const auto fixed = pip_index_addresses(ctx.settings.endpoints);
  auto measured = probe_pip_indexes(fixed, ctx.settings);
  if (!measured) return std::unexpected(fmt::format("创建镜像检测客户端失败：{}", measured.error()));
  const auto order = pip_attempt_order(fixed, std::move(*measured));
  // One bundle serves every attempt and is deleted when this function returns.
  auto certificates = PipCertificates::prepare(ctx.settings.endpoints);
  if (!certificates) return std::unexpected(certificates.error());
  std::vector<std::string> failures;
  for (std::size_t i = 1; i <= order.size(); ++i) {
    const auto& index = order[i - 1];
    emit_transformers_install_progress(ctx.events, pip_attempt_percent(start, end, i, order.size()),
                                       fmt::format("{}（下载源 {} / {}）…", label, i, order.size()));
    // pip gets a 45 s network time-out; the first successful run ends the loop.
    auto ran = run_hidden_command(pip_command(python, "45", index, packages, *certificates), label);
    if (ran) return {};
    failures.push_back(fmt::format("{}: {}", index, ran.error()));
  }
  return std::unexpected(fmt::format("{}在所有下载源均安装失败：\n{}", label, joined_attempts(failures)));
}

std::expected<void, std::string> install_pytorch_cu128(const PyEnvContext& ctx, const fs::path& python) {
  const auto indexes = pytorch_index_addresses(ctx.settings.endpoints);
  // The pins are copied into strings because pip_command takes a span of std::string.
  const std::vector<std::string> pins(kPyTorchPins.begin(), kPyTorchPins.end());
  auto certificates = PipCertificates::prepare(ctx.settings.endpoints);
  if (!certificates) return std::unexpected(certificates.error());
  std::vector<std::string> failures;
  // One progress percentage per PyTorch index, indexed by attempt number minus one.
  constexpr std::uint8_t kPercents[] = {35, 43};
  for (std::size_t k = 1; k <= indexes.size(); ++k) {
    const auto& index = indexes[k - 1];
    emit_transformers_install_progress(
        ctx.events, kPercents[k - 1],
        fmt::format("正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 {} / {}）…", k, indexes.size()));
    auto ran = run_hidden_command(pip_command(python, "60", index, pins, *certificates), "安装 PyTorch CUDA 12.8 三件套");
    if (ran) return {};
    failures.push_back(fmt::format("{}: {}", index, ran.error()));
  }
  return std::unexpected(fmt::format("安装 PyTorch / TorchVision / TorchAudio 失败，已尝试中国镜像和官方源：\n{}",
                                     joined_attempts(failures)));
}

}  // namespace kembry::pyenv
