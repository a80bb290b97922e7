/*
 * run_transformers_install sets up or refreshes one Transformers environment in a fixed order. It
 * checks the profile and root, begins the operation, then installs the shared Python runtime, the
 * instance's venv, pip tools, PyTorch, the default dependencies, and Transformers itself: the
 * release, or a GitHub commit archive for development. It then runs a verification script, whose
 * output interpret_install_verification reads, and writes a manifest. Progress rises from 20 to
 * 100 across these steps. A failing step returns its error at once and leaves what was already
 * installed in place.
 */
#include "pyenv/environment_install.hpp"

#include <fmt/format.h>

#include "core/names.hpp"
#include "pyenv/hidden_command.hpp"
#include "pyenv/layout.hpp"
#include "pyenv/manifest.hpp"
#include "pyenv/operation_lock.hpp"
#include "pyenv/pip_install.hpp"
#include "pyenv/python_runtime.hpp"
#include "pyenv/python_scripts.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

// Any error while checking counts as "not a regular file".
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
  return {items.begin(), items.end()};
}

// The whole stdout is quoted so that the failure can be traced back to what the script printed.
std::string parse_failure(std::string_view cause, std::string_view output) {
  return fmt::format("解析 Transformers 环境验证结果失败：{}；输出：{}", cause, output);
}

}  // namespace

std::expected<json, std::string> interpret_install_verification(const platform::ProcessResult& run) {
  if (run.timed_out || !run.status.success()) {
    std::string cause = run.stderr_text;
    // The timeout note goes on its own line after any stderr text, or stands alone when stderr is
    // empty.
    if (run.timed_out) cause += cause.empty() ? "验证进程运行超时，已终止" : "\n验证进程运行超时，已终止";
    return std::unexpected(fmt::format("Transformers 环境验证失败：{}", cause));
  }
  // The answer is the marked line alone; lines printed by imported modules are not part of it.
  auto line = json_result_line(run.stdout_text);
  if (!line) return std::unexpected(parse_failure("没有找到验证结果行", run.stdout_text));
  json value;
  try {
    value = read_json(*line);
  } catch (const std::exception& e) {
    return std::unexpected(parse_failure(json_error_text(e), run.stdout_text));
  }
  if (!value.is_object()) return std::unexpected(parse_failure("验证结果不是 JSON 对象", run.stdout_text));
  // Fails only when "missing" is a non-empty array. Non-string items are skipped: ["torchvision",
  // 3] names only "torchvision".
  if (auto missing = value.find("missing"); missing != value.end() && missing->is_array() && !missing->empty()) {
    std::string names;
    for (const auto& item : *missing) {
      if (!item.is_string()) continue;
      if (!names.empty()) names += ", ";
      names += item.get<std::string>();
    }
    return std::unexpected(fmt::format("Transformers 默认依赖验证失败，以下组件未安装：{}", names));
  }
  return value;
}

std::string transformers_archive_address(const core::Endpoints& endpoints, std::string_view commit) {
  std::string_view origin = endpoints.github_web_origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return fmt::format("{}/huggingface/transformers/archive/{}.zip", origin, commit);
}

std::expected<TransformersEnvironmentStatus, std::string> run_transformers_install(const PyEnvContext& ctx,
                                                                                   std::string_view environments_root,
                                                                                   std::string_view environment_id) {
  const TransformersProfile* profile = find_transformers_profile(environment_id);
  if (!profile) return std::unexpected("未知的 Transformers 环境版本。");
  auto root = checked_environments_root(environments_root);
  if (!root) return std::unexpected(root.error());
  auto operation = begin_transformers_operation(transformers_dir(*root));
  if (!operation) return std::unexpected(operation.error());
  const bool development = std::string_view(profile->id) == "development";

  const fs::path transformers = transformers_dir(*root);
  std::error_code ec;
  fs::create_directories(transformers / "instances", ec);
  if (ec) return std::unexpected(fmt::format("创建 Transformers 目录失败：{}", error_text(ec)));

  auto runtime = ensure_python_runtime(ctx, transformers);
  if (!runtime) return std::unexpected(runtime.error());

  const fs::path instance = transformers_instance_dir(*root, profile->id);
  fs::create_directories(instance, ec);
  if (ec) return std::unexpected(fmt::format("创建环境实例目录失败：{}", error_text(ec)));
  const fs::path venv = transformers_venv_dir(instance);
  const fs::path python = transformers_venv_python(instance);

  // The development commit is fetched before any venv work, so a failed lookup stops before
  // anything is installed.
  std::optional<std::string> commit;
  if (development) {
    auto latest = check_transformers_latest(ctx.settings, "development");
    if (!latest) return std::unexpected(latest.error());
    commit = std::move(*latest);
  }

  // An existing interpreter means the venv is reused, not recreated.
  if (!regular_file(python)) {
    emit_transformers_install_progress(ctx.events, 20, fmt::format("正在创建 {} 独立虚拟环境…", profile->name));
    platform::ProcessSpec create;
    create.program = runtime->string();
    create.args = {"-m", "venv", venv.string()};
    if (auto created = run_hidden_command(create, "创建 Python 虚拟环境"); !created) {
      return std::unexpected(created.error());
    }
  }
  // Checked again, so a venv run that left no interpreter still stops here.
  if (!regular_file(python)) return std::unexpected("虚拟环境创建失败：未找到 python.exe。");

  // The two numbers are the progress range this pip step reports within, here 25 to 32.
  if (auto r = select_pip_index_and_install(ctx, python, texts({"--upgrade", "pip", "setuptools", "wheel"}),
                                            "更新 pip 工具", 25, 32);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = install_pytorch_cu128(ctx, python); !r) return std::unexpected(r.error());
  const std::vector<std::string> profile_packages(kDefaultDependencyPackages.begin(), kDefaultDependencyPackages.end());
  if (auto r = select_pip_index_and_install(ctx, python, profile_packages,
                                            "安装 Transformers 通用基础、多模态及推理服务依赖", 52, 84);
      !r) {
    return std::unexpected(r.error());
  }
  if (!development) {
    if (auto r = select_pip_index_and_install(ctx, python, texts({"--upgrade", "transformers"}),
                                              "安装或更新 Transformers 正式版", 84, 94);
        !r) {
      return std::unexpected(r.error());
    }
  } else {
    if (!commit || commit->empty()) return std::unexpected("无法获取 Transformers GitHub 主分支提交号。");
    // --force-reinstall makes pip replace the installed package even when the new archive carries
    // the same version number.
    const std::vector<std::string> packages = {"--upgrade", "--force-reinstall",
                                               transformers_archive_address(ctx.settings.endpoints, *commit)};
    if (auto r = select_pip_index_and_install(ctx, python, packages, "安装或更新 Transformers GitHub 开发版", 84, 91);
        !r) {
      return std::unexpected(r.error());
    }
  }

  emit_transformers_install_progress(ctx.events, 97, "正在验证 PyTorch 三件套、默认依赖和 CUDA…");
  platform::ProcessSpec verify;
  verify.program = python.string();
  verify.args = {"-c", install_verify_script()};
  // The probe timeout bounds the verification run. A timeout is reported through
  // interpret_install_verification.
  auto verified_run = run_probe(verify, ctx.settings.probe_timeout);
  if (!verified_run) return std::unexpected(platform::run_error_text("环境验证", verified_run.error()));
  auto verification = interpret_install_verification(*verified_run);
  if (!verification) return std::unexpected(verification.error());

  // The manifest records the commit (none for the release) and the current Unix time as text.
  auto manifest = build_transformers_manifest(*verification, *profile, python, commit, unix_timestamp_text());
  if (auto written = write_transformers_manifest(transformers_manifest_path(instance), manifest); !written) {
    return std::unexpected(written.error());
  }
  emit_transformers_install_progress(ctx.events, 100, fmt::format("{} 安装完成", profile->name));

  // For development the commit just installed is the latest. For the release the index is queried
  // again, and latest stays empty if that query fails.
  std::string latest;
  if (development) {
    latest = *commit;
  } else if (auto newest = check_transformers_latest(ctx.settings, "stable")) {
    latest = std::move(*newest);
  }
  return check_transformers_environment(ctx.settings, transformers, profile->id, profile->name, profile->id,
                                        profile->source, latest);
}

}  // namespace kembry::pyenv
