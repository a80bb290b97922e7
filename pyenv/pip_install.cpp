#include "pyenv/pip_install.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pyenv/hidden_command.hpp"
#include "platform/utf8.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

std::string address(std::string_view origin, std::string_view path) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}{}", origin, path);
}

std::string joined_attempts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

platform::ProcessSpec pip_command(const fs::path& python, std::string_view timeout, std::string_view index,
                                  std::span<const std::string> packages) {
  platform::ProcessSpec launch;
  launch.program = python.string();
  launch.args = pip_install_args(timeout, index, packages);
  return launch;
}

}  // namespace

std::array<std::string, 3> pip_index_addresses(const core::Endpoints& e) {
  return {address(e.pypi_origin, "/simple"), address(e.pypi_mirror_origin, "/pypi/web/simple"),
          address(e.pypi_mirror2_origin, "/pypi/simple")};
}

std::array<std::string, 2> pytorch_index_addresses(const core::Endpoints& e) {
  return {address(e.pytorch_mirror_origin, "/pytorch/whl/cu128"), address(e.pytorch_index_origin, "/whl/cu128")};
}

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
  const auto fixed = pip_index_addresses(ctx.settings.endpoints);
  auto measured = probe_pip_indexes(fixed, ctx.settings);
  if (!measured) return std::unexpected(fmt::format("创建镜像检测客户端失败：{}", measured.error()));
  const auto order = pip_attempt_order(fixed, std::move(*measured));
  std::vector<std::string> failures;
  for (std::size_t i = 1; i <= order.size(); ++i) {
    const auto& index = order[i - 1];
    emit_transformers_install_progress(ctx.events, pip_attempt_percent(start, end, i, order.size()),
                                       fmt::format("{}（下载源 {} / {}）…", label, i, order.size()));
    auto ran = run_hidden_command(pip_command(python, "45", index, packages), label);
    if (ran) return {};
    failures.push_back(fmt::format("{}: {}", index, ran.error()));
  }
  return std::unexpected(fmt::format("{}在所有下载源均安装失败：\n{}", label, joined_attempts(failures)));
}

std::expected<void, std::string> install_pytorch_cu128(const PyEnvContext& ctx, const fs::path& python) {
  const auto indexes = pytorch_index_addresses(ctx.settings.endpoints);
  const std::vector<std::string> pins(kPyTorchPins.begin(), kPyTorchPins.end());
  std::vector<std::string> failures;
  constexpr std::uint8_t kPercents[] = {35, 43};
  for (std::size_t k = 1; k <= indexes.size(); ++k) {
    const auto& index = indexes[k - 1];
    emit_transformers_install_progress(
        ctx.events, kPercents[k - 1],
        fmt::format("正在安装 PyTorch / TorchVision / TorchAudio（CUDA 12.8，下载源 {} / {}）…", k, indexes.size()));
    auto ran = run_hidden_command(pip_command(python, "60", index, pins), "安装 PyTorch CUDA 12.8 三件套");
    if (ran) return {};
    failures.push_back(fmt::format("{}: {}", index, ran.error()));
  }
  return std::unexpected(fmt::format("安装 PyTorch / TorchVision / TorchAudio 失败，已尝试中国镜像和官方源：\n{}",
                                     joined_attempts(failures)));
}

}  // namespace kembry::pyenv
