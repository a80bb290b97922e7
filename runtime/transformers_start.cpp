/*
 * Starts a Transformers model server from a page request and replies with what
 * launch_transformers_server returns. Checks run first: the request itself, the canonical roots,
 * and a model folder that must lie inside the store's Transformers folder and hold config.json and
 * top-level weights. Candidate environments are then tried in order until one passes the manifest
 * identity check, interpreter path containment and an architecture probe. The import test, the
 * web-service install step when it fails, and the model precheck follow. Only after every check
 * and step succeeds is a TransformersStartPlan built and launched against the RunState.
 */
#include "runtime/transformers_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/names.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "pyenv/hidden_command.hpp"

namespace kembry::runtime {
namespace {

namespace fs = std::filesystem;

// Component by component, so "/a/bc" is not inside "/a/b".
bool lies_inside(const fs::path& child, const fs::path& parent) {
  // The child iterator advances in step with the parent's. For child "/a/bc" and parent "/a/b",
  // the components "/" and "a" match, then "bc" differs from "b", so the result is false.
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  // Every parent component matched, so a path equal to the parent also counts as inside.
  return true;
}

std::expected<fs::path, std::string> canonical_of(const fs::path& path) {
  std::error_code ec;
  // std::filesystem::canonical needs the path to exist, so a missing folder or file comes back as
  // an error here rather than as a path.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  return resolved;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    // ASCII letters only: bytes of multi-byte UTF-8 characters are left unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_weight_name(const std::string& name) {
  const std::string lower = lowered(name);
  // Matches on the lowered name, so "Model.SafeTensors" counts. Only the name is tested, so a
  // folder named "x.bin" counts too.
  for (std::string_view suffix : {".safetensors", ".bin", ".pt", ".pth"}) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

std::expected<bool, std::string> has_top_level_weights(const fs::path& folder) {
  std::error_code ec;
  // Only the folder's own entries are listed; weights kept in a subfolder do not count.
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing like a skipped one
    if (is_weight_name(it->path().filename().string())) return true;
  }
  return false;
}

// Only "engine" and "id" are read; anything else in the manifest is the environment layer's.
std::expected<void, std::string> check_identity(const fs::path& manifest, const std::string& id) {
  // An unreadable file and unparsable JSON give the same message.
  auto bytes = read_file_bytes(manifest);
  if (!bytes) return std::unexpected(fmt::format("{}：环境清单无法读取", id));
  json value;
  try {
    value = read_json(*bytes);
  } catch (const json::exception&) {
    return std::unexpected(fmt::format("{}：环境清单无法读取", id));
  }
  auto text_is = [&](const char* key, const std::string& expected) {
    // A manifest that is not a JSON object fails both keys.
    if (!value.is_object()) return false;
    auto found = value.find(key);
    return found != value.end() && found->is_string() && found->get<std::string>() == expected;
  };
  // The manifest's id must equal the candidate's own id, so a manifest copied from another
  // instance is refused.
  if (!text_is("engine", "transformers") || !text_is("id", id)) {
    return std::unexpected(fmt::format("{}：环境身份验证失败", id));
  }
  return {};
}

std::expected<fs::path, std::string> checked_candidate(const std::string& id, const fs::path& environments_root,
                                                       const fs::path& model_folder, bool trust_remote_code,
                                                       std::chrono::milliseconds probe_timeout) {
  const fs::path instance = environments_root / "transformers" / "instances" / id;
  const fs::path python = instance / "venv" / "bin" / "python";
  const fs::path manifest = instance / "environment.json";
  std::error_code ec;
  // An error while testing either file also yields false, so it is reported as not installed.
  if (!fs::is_regular_file(python, ec) || !fs::is_regular_file(manifest, ec)) {
    return std::unexpected(fmt::format("{}：环境尚未安装", id));
  }
  if (auto identity = check_identity(manifest, id); !identity) return std::unexpected(identity.error());
  // Resolves every link, giving the base interpreter the venv's python points to.
  auto target = canonical_of(python);
  if (!target) return std::unexpected(fmt::format("{}：读取 Python 路径失败：{}", id, target.error()));
  // A venv's python is a link to the base interpreter; both that target and the link's own
  // folder must lie inside the root. The link itself runs, so the venv stays active.
  auto bin = canonical_of(python.parent_path());
  if (!bin) return std::unexpected(fmt::format("{}：读取 Python 路径失败：{}", id, bin.error()));
  if (!lies_inside(*target, environments_root) || !lies_inside(*bin, environments_root)) {
    return std::unexpected(fmt::format("{}：Python 路径不属于 Kembry 环境目录", id));
  }
  const fs::path interpreter = *bin / python.filename();

  // The model folder travels as the script's first argument (sys.argv[1]), not inside the script
  // text.
  platform::ProcessSpec probe_command{.program = interpreter.string(),
                                      .args = {"-c", architecture_probe_script(trust_remote_code), model_folder.string()},
                                      .timeout = probe_timeout};
  pyenv::clear_python_variables(probe_command);
  auto probe = platform::run_process(probe_command);
  if (!probe) return std::unexpected(fmt::format("{}：{}", id, platform::run_error_text("架构检测", probe.error())));
  // A timed-out probe gets its own reason, because its stderr may be incomplete.
  if (probe->timed_out) {
    return std::unexpected(fmt::format("{}：当前 Transformers 无法识别该模型架构：{}", id, "架构检测超时，已终止"));
  }
  // Only the exit status and stderr count; the model_type printed on stdout is not read.
  if (!probe->status.success()) {
    return std::unexpected(fmt::format("{}：当前 Transformers 无法识别该模型架构：{}", id,
                                       text::trim_unicode(probe->stderr_text)));
  }
  return interpreter;
}

template <typename Step>
std::expected<void, std::string> run_step(const char* failed_text, Step&& step) {
  try {
    return step();
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format(fmt::runtime(failed_text), error.what()));
  }
}

}  // namespace

std::string architecture_probe_script(bool trust_remote_code) {
  return fmt::format(
      "import sys, torch; from transformers import AutoConfig; "
      "print(AutoConfig.from_pretrained(sys.argv[1], local_files_only=True, trust_remote_code={}).model_type)",
      trust_remote_code ? "True" : "False");
}

std::expected<std::pair<std::string, fs::path>, std::string> choose_transformers_environment(
    const std::vector<std::string>& candidates, const fs::path& environments_root, const fs::path& model_folder,
    bool trust_remote_code, std::chrono::milliseconds probe_timeout) {
  // Each failed candidate adds a newline plus its reason. With "auto" and both failing, the
  // message ends with one "stable：…" line and one "development：…" line.
  std::string reasons;
  for (const auto& id : candidates) {
    auto interpreter = checked_candidate(id, environments_root, model_folder, trust_remote_code, probe_timeout);
    // The first candidate that passes wins; later candidates are not probed.
    if (interpreter) return std::pair{id, *interpreter};
    reasons += "\n" + interpreter.error();
  }
  return std::unexpected("没有找到能够识别该模型架构的 Transformers 环境：" + reasons);
}

std::expected<ordered_json, std::string> start_transformers_model(RunState& state,
                                                                  const TransformersStartRequest& request,
                                                                  const TransformersDependencySteps& steps,
                                                                  const TransformersStartOptions& options) {
  // These checks touch no file, so a bad request fails before any path is resolved.
  auto checked = check_transformers_request(request);
  if (!checked) return std::unexpected(checked.error());

  // Both roots are trimmed and then made canonical, which also requires them to exist.
  auto environments_root = canonical_of(fs::path(text::trim_unicode(request.environment_root)));
  if (!environments_root) return std::unexpected(fmt::format("读取 Kembry 环境目录失败：{}", environments_root.error()));
  auto models_root = canonical_of(fs::path(text::trim_unicode(request.model_root)));
  if (!models_root) return std::unexpected(fmt::format("读取模型存储目录失败：{}", models_root.error()));
  const std::string safe_id = sanitize_name(request.model_id);
  if (safe_id.empty()) return std::unexpected("Transformers 模型 ID 无效。");
  // The canonical path resolves links. Comparing it with the canonical store folder below refuses
  // an entry that is a link to a folder outside the store.
  auto model_folder = canonical_of(*models_root / "Transformers" / safe_id);
  if (!model_folder) {
    return std::unexpected(
        fmt::format("没有找到本地 Transformers 模型目录，请先完成模型下载：{}", model_folder.error()));
  }
  auto store_folder = canonical_of(*models_root / "Transformers");
  if (!store_folder) return std::unexpected(fmt::format("读取 Transformers 模型目录失败：{}", store_folder.error()));
  if (!lies_inside(*model_folder, *store_folder)) {
    return std::unexpected("模型目录不属于 Kembry Transformers 模型存储位置。");
  }
  std::error_code ec;
  // AutoConfig in the probe reads this file, so its absence is reported here with a clearer
  // message.
  if (!fs::is_regular_file(*model_folder / "config.json", ec)) {
    return std::unexpected("模型目录缺少 config.json，无法识别 Transformers 架构。");
  }
  auto weights = has_top_level_weights(*model_folder);
  if (!weights) return std::unexpected(fmt::format("读取模型目录失败：{}", weights.error()));
  if (!*weights) {
    return std::unexpected("模型目录中没有找到 safetensors / bin / pt 权重文件。请确认模型已完整下载。");
  }

  // check_transformers_request admits only "auto", "stable" and "development", so a single named
  // id is tried alone and "auto" tries stable first.
  const std::vector<std::string> candidates =
      request.environment_id == "auto" ? std::vector<std::string>{"stable", "development"}
                                       : std::vector<std::string>{request.environment_id};
  auto chosen = choose_transformers_environment(candidates, *environments_root, *model_folder,
                                                request.trust_remote_code, options.probe_timeout);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [environment_id, interpreter] = *chosen;

  // Tests the web server's imports with output discarded. A spawn error, timeout or non-zero exit
  // all lead to the install step, and the import test is not repeated afterwards.
  platform::ProcessSpec imports_command{.program = interpreter.string(),
                                        .args = {"-c", "import fastapi, uvicorn, PIL, soundfile"},
                                        .timeout = options.probe_timeout,
                                        .output = platform::OutputMode::discard};
  pyenv::clear_python_variables(imports_command);
  auto imports = platform::run_process(imports_command);
  if (!imports || imports->timed_out || !imports->status.success()) {
    auto installed = run_step("Web 服务依赖安装任务异常退出：{}", [&] { return steps.ensure_web_service(interpreter); });
    if (!installed) return std::unexpected(installed.error());
  }
  // The model precheck always runs, whether or not the install step ran.
  auto prechecked = run_step("模型依赖预检任务异常退出：{}", [&] {
    return steps.check_model(interpreter, *model_folder, request.trust_remote_code,
                             request.install_missing_dependencies);
  });
  if (!prechecked) return std::unexpected(prechecked.error());

  // Device and custom arguments come from the checked options, with the "--device" override
  // applied and the device options removed. The other values come straight from the request.
  TransformersStartPlan plan{.environments_root = *environments_root,
                             .models_root = *models_root,
                             .safe_model_id = safe_id,
                             .model_folder = *model_folder,
                             .environment_id = environment_id,
                             .interpreter = interpreter,
                             .model_name = request.model_name,
                             .port = request.port,
                             .device = checked->device,
                             .dtype = request.dtype,
                             .max_context = request.max_context,
                             .trust_remote_code = request.trust_remote_code,
                             .custom_args = checked->custom_args};
  return launch_transformers_server(plan, state, options.launch);
}

}  // namespace kembry::runtime
