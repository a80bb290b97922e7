/*
 * Runs a Python probe against a model folder, maps the module names it reports as missing onto pip
 * packages, and installs them only when every name is allow-listed and the caller gives consent.
 * check_model_dependencies probes and plans. It then returns success, an error or the confirmation
 * marker, or it installs under the operation lock and probes again.
 * ensure_web_service_dependencies installs the fixed web-service set under the same lock.
 */
#include "pyenv/model_dependencies.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8.hpp"
#include "pyenv/hidden_command.hpp"
#include "pyenv/operation_lock.hpp"
#include "pyenv/pip_install.hpp"
#include "pyenv/python_scripts.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

template <typename Range>
std::string join(const Range& items, std::string_view separator) {
  // The separator goes only between items: {"a","b"} joined with "、" gives "a、b", and an empty
  // range gives an empty string.
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

void append_once(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::expected<platform::ProcessResult, platform::RunError> run_missing_imports_probe(const PyEnvContext& ctx,
                                                                              const fs::path& python,
                                                                              const fs::path& model_folder,
                                                                              bool trust_remote_code) {
  platform::ProcessSpec launch;
  launch.program = python.string();
  // The folder travels as an argument, never inside the program text.
  launch.args = {"-c", missing_imports_probe_script(), model_folder.string(), trust_remote_code ? "true" : "false"};
  // The timeout comes from the settings, so the first probe and the recheck share one bound.
  return run_probe(launch, ctx.settings.probe_timeout);
}

std::string trimmed_stderr(const platform::ProcessResult& r) {
  std::string text(text::trim_unicode(r.stderr_text));
  // A killed probe may leave little or no stderr, so a timeout note is appended on its own line.
  if (r.timed_out) {
    if (!text.empty()) text += "\n";
    text += "预检进程运行超时，已终止";
  }
  return text;
}

}  // namespace

MissingDependencies plan_missing_dependencies(std::string_view rest) {
  MissingDependencies plan;
  std::size_t start = 0;
  // Using <= lets a trailing comma be seen. For "a," the second pass starts at 2, takes an empty
  // piece, finds no comma and stops.
  while (start <= rest.size()) {
    auto comma = rest.find(',', start);
    auto piece = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Pieces are not trimmed, so " cv2" misses the allow-list and lands in unlisted. Tracing
    // "cv2,,foo,cv2" gives packages [opencv-python-headless] and unlisted [foo].
    if (!piece.empty()) {
      auto listed = std::find_if(std::begin(kDependencyAllowList), std::end(kDependencyAllowList),
                                 [&](const auto& entry) { return entry.first == piece; });
      if (listed != std::end(kDependencyAllowList)) {
        append_once(plan.packages, listed->second);
      } else {
        append_once(plan.unlisted, piece);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return plan;
}

std::expected<void, std::string> ensure_web_service_dependencies(const PyEnvContext& ctx, const fs::path& python) {
  // The lock file goes in the transformers folder derived from the interpreter path. An
  // interpreter outside that layout is guarded in this process only.
  auto operation = begin_transformers_operation(transformers_folder_of(python));
  if (!operation) return std::unexpected(operation.error());
  const std::vector<std::string> packages(std::begin(kWebServicePackages), std::end(kWebServicePackages));
  return select_pip_index_and_install(ctx, python, packages, "安装 Transformers 本地 Web 服务依赖", 8, 25);
}

std::expected<void, std::string> check_model_dependencies(const PyEnvContext& ctx, const fs::path& python,
                                                          const fs::path& model_folder, bool trust_remote_code,
                                                          bool install_missing) {
  auto probe = run_missing_imports_probe(ctx, python, model_folder, trust_remote_code);
  if (!probe) return std::unexpected(fmt::format("检查模型专属依赖失败：{}", probe.error().text));
  if (probe->timed_out || !probe->status.success()) {
    return std::unexpected(fmt::format("Transformers 模型依赖预检进程异常退出：{}", trimmed_stderr(*probe)));
  }
  auto rest = marker_line_rest(probe->stdout_text, kMissingImportsMarker);
  // No marker line in the probe output means nothing is missing.
  if (!rest) return {};
  auto plan = plan_missing_dependencies(*rest);
  // One unlisted module stops everything, even when others are allow-listed, and nothing is
  // installed.
  if (!plan.unlisted.empty()) {
    return std::unexpected(fmt::format(
        "模型缺少依赖：{}。这些依赖暂不在自动安装白名单中。请确认模型仓库的依赖说明后再安装，避免自动执行未经确认的安装命令。",
        join(plan.unlisted, "、")));
  }
  if (plan.packages.empty()) return {};
  // The packages follow the marker joined by a bare comma, for example
  // "KEMBRY_CONFIRM_INSTALL:timm,pyyaml", so the caller can split them back.
  if (!install_missing) return std::unexpected(fmt::format("{}{}", kConfirmInstallMarker, join(plan.packages, ",")));

  // Only the installation and its recheck count as an operation; the first probe reads only.
  auto operation = begin_transformers_operation(transformers_folder_of(python));
  if (!operation) return std::unexpected(operation.error());
  emit_transformers_install_progress(ctx.events, 26,
                                     fmt::format("用户已确认安装模型缺少的依赖：{}…", join(plan.packages, "、")));
  // 26 and 40 are passed as this install's progress range, following the report sent at 26.
  if (auto installed = select_pip_index_and_install(ctx, python, plan.packages, "安装模型运行所需的专属依赖", 26, 40);
      !installed) {
    return std::unexpected(installed.error());
  }
  auto recheck = run_missing_imports_probe(ctx, python, model_folder, trust_remote_code);
  if (!recheck) return std::unexpected(fmt::format("重新检查模型依赖失败：{}", recheck.error().text));
  if (recheck->timed_out || !recheck->status.success()) {
    return std::unexpected(fmt::format("模型依赖安装后预检失败：{}", trimmed_stderr(*recheck)));
  }
  // The recheck's rest is reported raw, without the allow-list mapping.
  if (auto still = marker_line_rest(recheck->stdout_text, kMissingImportsMarker)) {
    return std::unexpected(
        fmt::format("已尝试安装模型依赖，但仍检测到缺少模块：{}。请查看 Transformers 环境日志。", *still));
  }
  return {};
}

}  // namespace kembry::pyenv
