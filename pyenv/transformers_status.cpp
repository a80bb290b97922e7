/*
 * Builds the status record of a Transformers environment either cheaply from its manifest or by
 * running the probe script with the environment's interpreter, and serializes it to JSON.
 * apply_environment_probe turns the probe's marked JSON answer into installed state, versions,
 * CUDA availability, update availability and a detail message; any unreadable answer resets the
 * record to a failed state. latest_from_reply_body extracts the latest release version or
 * main-branch commit from a reply body so that it can be compared as latest_version.
 */
#include "pyenv/transformers_status.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "pyenv/hidden_command.hpp"
#include "pyenv/manifest.hpp"
#include "pyenv/python_scripts.hpp"
#include "pyenv/version_compare.hpp"

namespace kembry::pyenv {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // the venv interpreter is a link; a run would follow it
}

// Clears every field the probe would have set, so a failed probe never leaves a record that looks
// installed.
void mark_probe_failed(TransformersEnvironmentStatus& s) {
  s.installed = false;
  s.transformers_version.clear();
  s.torch_version.clear();
  s.cuda_available = false;
  s.detail = "环境目录存在，但依赖检测失败；请重新安装";
  s.update_available = false;
}

// The array's item count and its string items joined.
std::pair<std::size_t, std::string> listed(const json& probe, const char* key, std::string_view separator) {
  auto it = probe.find(key);
  if (it == probe.end() || !it->is_array()) return {0, {}};
  std::string joined;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    if (!joined.empty()) joined += separator;
    joined += item.get<std::string>();
  }
  // The count covers every array item, including non-string ones that the joined text skips.
  return {it->size(), joined};
}

std::string version_or_unknown(const json& probe, const char* key) {
  auto it = probe.find(key);
  // A missing or non-string value gives "unknown"; an empty string from the probe stays empty.
  return it != probe.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

}  // namespace

ordered_json to_json(const TransformersEnvironmentStatus& s) {
  // ordered_json keeps insertion order, so the keys are emitted in this order.
  ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["installed"] = s.installed;
  j["path"] = s.path;
  j["python"] = s.python;
  j["transformers_version"] = s.transformers_version;
  j["torch_version"] = s.torch_version;
  j["cuda_available"] = s.cuda_available;
  j["source"] = s.source;
  j["detail"] = s.detail;
  j["latest_version"] = s.latest_version;
  j["update_available"] = s.update_available;
  j["installed_revision"] = s.installed_revision;
  return j;
}

TransformersEnvironmentStatus cached_transformers_status(const fs::path& root, const TransformersProfile& profile) {
  TransformersEnvironmentStatus s;
  // Both id and kind take the profile id. No process is run; everything comes from the files.
  s.id = s.kind = profile.id;
  s.name = profile.name;
  s.source = profile.source;
  const fs::path instance = transformers_instance_dir(root, profile.id);
  const fs::path python = transformers_venv_python(instance);
  const fs::path manifest_path = transformers_manifest_path(instance);
  s.path = text::path_text(instance);
  const bool has_python = regular_file(python);
  const bool has_manifest = regular_file(manifest_path);
  if (has_python) s.python = text::path_text(python);

  const json manifest = read_manifest_object(manifest_path);
  s.transformers_version = manifest_text(manifest, "transformers_version");
  s.torch_version = manifest_text(manifest, "torch_version");
  s.installed_revision = manifest_text(manifest, "revision");
  s.cuda_available = manifest_flag(manifest, "cuda_available");
  // Installed needs the interpreter, the manifest and its dependencies_complete flag; having both
  // files without the flag gives the repairable message.
  s.installed = has_python && has_manifest && manifest_flag(manifest, "dependencies_complete");
  if (s.installed) {
    s.detail = "已安装（本地清单）";
  } else if (has_python && has_manifest) {
    s.detail = "旧版环境缺少完整依赖清单，刷新后可修复";
  } else {
    s.detail = "尚未安装";
  }
  return s;
}

void apply_environment_probe(TransformersEnvironmentStatus& s,
                             const std::expected<platform::ProcessResult, platform::RunError>& probe) {
  // A launch error, time-out or non-zero exit is treated as a failed probe.
  if (!probe || probe->timed_out || !probe->status.success()) return mark_probe_failed(s);
  // Only the marked line is the answer; anything else a module printed is not.
  auto line = json_result_line(probe->stdout_text);
  if (!line) return mark_probe_failed(s);
  json value;
  try {
    value = read_json(*line);
  } catch (const std::exception&) {
    return mark_probe_failed(s);
  }
  if (!value.is_object()) return mark_probe_failed(s);

  auto [missing_count, missing_text] = listed(value, "missing", ", ");
  auto [error_count, error_text] = listed(value, "import_errors", "; ");
  s.transformers_version = version_or_unknown(value, "transformers");
  s.torch_version = version_or_unknown(value, "torch");
  auto cuda = value.find("cuda");
  s.cuda_available = cuda != value.end() && cuda->is_boolean() && cuda->get<bool>();
  // Installed means both lists are empty, regardless of whether CUDA is available.
  s.installed = missing_count == 0 && error_count == 0;

  s.update_available = false;
  // latest_version and installed_revision must be set before this call. The development kind
  // compares the installed revision with the latest commit id; other kinds use compare_versions on
  // the latest and the installed version.
  if (s.installed && !s.latest_version.empty()) {
    s.update_available = s.kind == "development" ? s.installed_revision != s.latest_version
                                                 : compare_versions(s.latest_version, s.transformers_version);
  }
  if (!missing_text.empty() && !error_text.empty()) {
    s.detail = fmt::format("缺少默认依赖：{}；组件导入异常：{}；点击安装可修复", missing_text, error_text);
  } else if (!missing_text.empty()) {
    s.detail = fmt::format("缺少默认依赖：{}；点击安装可自动补齐", missing_text);
  } else if (!error_text.empty()) {
    s.detail = fmt::format("基础组件导入异常：{}；点击安装可修复", error_text);
  } else {
    s.detail = "环境检测正常";
  }
}

TransformersEnvironmentStatus check_transformers_environment(const PyEnvSettings& settings, const fs::path& transformers,
                                                             std::string_view id, std::string_view name,
                                                             std::string_view kind, std::string_view source,
                                                             std::string_view latest) {
  TransformersEnvironmentStatus s;
  s.id = id;
  s.name = name;
  s.kind = kind;
  s.source = source;
  s.latest_version = latest;
  // Without a regular interpreter file the record stays not installed and no process is started.
  const fs::path instance = transformers / "instances" / fs::path(std::string(id));
  const fs::path python = transformers_venv_python(instance);
  s.path = text::path_text(instance);
  if (!regular_file(python)) {
    s.detail = "尚未安装";
    return s;
  }
  s.python = text::path_text(python);
  // The revision is read before the probe because update checks for the development kind compare
  // against it.
  s.installed_revision = manifest_text(read_manifest_object(transformers_manifest_path(instance)), "revision");
  platform::ProcessSpec launch;
  launch.program = python.string();
  launch.args = {"-c", environment_probe_script()};
  apply_environment_probe(s, run_probe(launch, settings.probe_timeout));
  return s;
}

bool is_commit_id(std::string_view text) {
  // Exactly 40 hex digits, in either case; the unsigned char cast keeps std::isxdigit defined for
  // bytes above 127.
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::expected<std::string, std::string> latest_from_reply_body(std::string_view channel, std::string_view body) {
  // Only "stable" reads the release reply's info.version; every other channel reads a commit
  // reply's "sha".
  const bool stable = channel == "stable";
  json doc;
  try {
    doc = read_json(body);
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("{}{}", stable ? "解析 PyPI 版本信息失败：" : "解析 GitHub 提交信息失败：", json_error_text(e)));
  }
  if (stable) {
    if (doc.is_object()) {
      auto info = doc.find("info");
      if (info != doc.end() && info->is_object()) {
        auto version = info->find("version");
        if (version != info->end() && version->is_string()) return version->get<std::string>();
      }
    }
    return std::unexpected("PyPI 没有返回 Transformers 最新版本号。");
  }
  if (doc.is_object()) {
    auto sha = doc.find("sha");
    // The commit id goes into a pip command line and the manifest: only a real one passes.
    if (sha != doc.end() && sha->is_string() && is_commit_id(sha->get_ref<const std::string&>())) {
      return sha->get<std::string>();
    }
  }
  return std::unexpected("GitHub 没有返回 Transformers 主分支提交号。");
}

}  // namespace kembry::pyenv
