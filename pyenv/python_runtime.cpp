/*
 * Makes sure a working dedicated Python runtime exists and returns its interpreter path. An
 * existing runtime that passes the quick check is used as it is. Otherwise the archive is
 * downloaded, unpacked into a staging folder, and moved into place. Any old runtime is first moved
 * to a backup folder, which is restored if the swap or the final verification fails and deleted
 * only after success. All paths come from python_runtime_layout, so the folder names there and the
 * swap steps here must agree.
 */
#include "pyenv/python_runtime.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "pyenv/hidden_command.hpp"
#include "pyenv/layout.hpp"
#include "pyenv/python_scripts.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnpackLabel = "解压 Kembry 专用 Python 完整运行时";
constexpr const char* kVerifyLabel = "验证 Kembry 专用 Python 完整运行时";

// Uses symlink_status, so a link counts as present even when its target is missing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links, as starting the program would
}

// Errors are ignored; used where a leftover does not change the outcome.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::expected<void, std::error_code> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Puts the previous runtime back in place after a failed swap or verification.
void restore_backup(const PythonRuntimeLayout& rt) {
  // The deployed folder is removed first because a rename onto an existing non-empty folder fails.
  // A failed rename is ignored, since the caller already returns an error.
  if (!present(rt.backup)) return;
  remove_quietly(rt.dir);
  std::error_code ec;
  fs::rename(rt.backup, rt.dir, ec);
}

// Passes only when the interpreter file exists and the check script exits successfully within
// probe_timeout; a launch error or time-out counts as failure.
bool quick_check_passes(const PyEnvContext& ctx, const PythonRuntimeLayout& rt) {
  if (!regular_file(rt.interpreter)) return false;
  platform::ProcessSpec launch;
  launch.program = rt.interpreter.string();
  launch.args = {"-c", runtime_check_script(ctx.settings.python_version)};
  auto ran = run_probe(launch, ctx.settings.probe_timeout);
  return ran && !ran->timed_out && ran->status.success();
}

}  // namespace

PythonRuntimeLayout python_runtime_layout(const fs::path& transformers, const PyEnvSettings& settings) {
  PythonRuntimeLayout rt;
  rt.root = python_runtime_root(transformers);
  rt.dir = rt.root / "python312";
  rt.interpreter = rt.dir / "bin" / "python3";
  rt.staging = rt.root / "python312-staging";
  rt.backup = rt.root / "python312-backup";
  rt.archive = rt.root / settings.runtime_archive_name;
  return rt;
}

std::array<std::string, 2> python_runtime_addresses(const PyEnvSettings& settings) {
  // Trailing slashes are stripped so the fixed path is not joined with a double slash.
  auto origin = [](std::string_view o) {
    while (o.ends_with('/')) o.remove_suffix(1);
    return std::string(o);
  };
  const auto& e = settings.endpoints;
  return {fmt::format("{}/astral-sh/python-build-standalone/releases/download/20261110/{}",
                      origin(e.github_web_origin), settings.runtime_archive_name),
          fmt::format("{}/github-release/astral-sh/python-build-standalone/20261110/{}",
                      origin(e.github_release_mirror_origin), settings.runtime_archive_name)};
}

std::expected<fs::path, std::string> ensure_python_runtime(const PyEnvContext& ctx, const fs::path& transformers) {
  const auto rt = python_runtime_layout(transformers, ctx.settings);
  // A swap that was interrupted left only the backup: it is still the runtime.
  if (!present(rt.dir) && present(rt.backup)) {
    std::error_code ec;
    fs::rename(rt.backup, rt.dir, ec);
  }
  // The check runs after the backup recovery, so a restored runtime is accepted without
  // downloading.
  if (quick_check_passes(ctx, rt)) return rt.interpreter;

  std::error_code ec;
  // The root must exist before the archive can be downloaded into it.
  fs::create_directories(rt.root, ec);
  if (ec) return std::unexpected(fmt::format("创建 Python 运行时目录失败：{}", error_text(ec)));

  emit_transformers_install_progress(ctx.events, 5, "正在下载 Kembry 专用 Python 3.12 完整运行时…");
  if (auto got = download_python_runtime(ctx.settings, rt.archive, python_runtime_addresses(ctx.settings)); !got) {
    return std::unexpected(got.error());
  }

  emit_transformers_install_progress(ctx.events, 12, "正在解压完整 Python 运行时…");
  // A staging folder left by an earlier failed run is cleared so tar does not unpack over old
  // files.
  if (present(rt.staging)) {
    if (auto removed = remove_tree(rt.staging); !removed) {
      return std::unexpected(fmt::format("清理 Python 解压暂存目录失败：{}", error_text(removed.error())));
    }
  }
  fs::create_directories(rt.staging, ec);
  if (ec) return std::unexpected(fmt::format("创建 Python 解压暂存目录失败：{}", error_text(ec)));

  platform::ProcessSpec tar;
  tar.program = ctx.settings.tar_program;
  tar.args = {"-xzf", rt.archive.string(), "-C", rt.staging.string()};
  auto unpacked = run_hidden_command(tar, kUnpackLabel);
  // The archive is expected to hold a top-level "python" folder; a successful tar without that
  // interpreter is treated as a failure.
  const fs::path unpacked_python = rt.staging / "python" / "bin" / "python3";
  if (unpacked && !regular_file(unpacked_python)) {
    unpacked = std::unexpected(
        fmt::format("Python 运行时解压后没有找到预期文件：{}", text::path_text(unpacked_python)));
  }
  if (!unpacked) {
    remove_quietly(rt.staging);
    return std::unexpected(unpacked.error());
  }

  // The old runtime steps aside only now, and stays as the backup until the new one verifies.
  if (present(rt.backup)) {
    if (auto removed = remove_tree(rt.backup); !removed) {
      return std::unexpected(fmt::format("清理旧 Python 运行时失败：{}", error_text(removed.error())));
    }
  }
  if (present(rt.dir)) {
    fs::rename(rt.dir, rt.backup, ec);
    if (ec) return std::unexpected(fmt::format("清理旧 Python 运行时失败：{}", error_text(ec)));
  }
  // If this move fails, the renamed old runtime is moved back before returning.
  fs::rename(rt.staging / "python", rt.dir, ec);
  if (ec) {
    restore_backup(rt);
    return std::unexpected(fmt::format("部署 Kembry 专用 Python 目录失败：{}", error_text(ec)));
  }
  remove_quietly(rt.staging);
  // A failure to delete the archive is ignored.
  fs::remove(rt.archive, ec);

  if (!regular_file(rt.interpreter)) {
    restore_backup(rt);
    return std::unexpected(
        fmt::format("Python 运行时部署完成，但没有找到 python.exe：{}", text::path_text(rt.interpreter)));
  }

  emit_transformers_install_progress(ctx.events, 16, "正在验证 Kembry 专用 Python、venv 和 pip…");
  platform::ProcessSpec verify;
  verify.program = rt.interpreter.string();
  verify.args = {"-c", runtime_verify_script(ctx.settings.python_version)};
  verify.timeout = ctx.settings.probe_timeout;  // a hung interpreter must not hold the installation
  if (auto verified = run_hidden_command(verify, kVerifyLabel); !verified) {
    restore_backup(rt);
    return std::unexpected(verified.error());
  }

  remove_quietly(rt.backup);
  // Both names are removed from the root if present; errors are ignored.
  fs::remove(rt.root / "python-3.12.10-embed-amd64.zip", ec);
  fs::remove(rt.root / "get-pip.py", ec);
  return rt.interpreter;
}

}  // namespace kembry::pyenv
