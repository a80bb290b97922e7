/*
 * Holds the application's command table as one static list built on first use. Each row names a
 * command, says where it runs, lists its arguments in decoding order, and carries an optional
 * failure text and a control flag. The helpers texts and with assemble argument lists so long rows
 * keep their order without repeating kinds. find_command looks rows up by exact name and
 * command_table exposes the whole list. abnormal_end_text turns a row's failure text and a cause
 * into the reply a call gets when its body ends abnormally.
 */
#include "core/command_table.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace kembry::core {
namespace {

using K = ArgKind;
// Shorthands for the two kinds most rows use; rows still spell out rarer kinds through K.
constexpr auto T = K::text;
constexpr auto OT = K::optional_text;

// Builds one text-kind spec per key, in the given order, which is also the order decode_args
// checks them; an empty list gives a command with no arguments.
std::vector<ArgSpec> texts(std::initializer_list<std::string_view> keys) {
  std::vector<ArgSpec> out;
  for (auto k : keys) out.push_back({k, T});
  return out;
}

// Appends tail after head, keeping both orders. Nested calls compose rows: for
// download_model_resource, controls comes first, then the six texts, then expectedSizeBytes and
// expectedSha256, nine specs in all.
std::vector<ArgSpec> with(std::vector<ArgSpec> head, std::vector<ArgSpec> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A function-local static, so the table is built once on first call and initialised safely even if
// several threads call together; the spans and row pointers handed out stay valid for the rest of
// the program. Rows ending in true set control, which the dispatcher turns into an urgent pool
// job. Pool rows carry their own failure text, while rows with an empty one fall back to the
// generic text in abnormal_end_text.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
      // application core
      {"get_hardware_info", Runs::pool, {}, "硬件检测任务异常退出：{}"},
      {"get_system_monitor", Runs::main, {}, ""},
      {"get_default_storage_paths", Runs::main, {}, ""},
      {"ensure_data_directories", Runs::main, texts({"rootPath"}), ""},
      {"ensure_storage_directory", Runs::main, texts({"path"}), ""},
      {"get_auto_start", Runs::main, {}, ""},
      {"set_auto_start", Runs::main, {{"enabled", K::boolean}}, ""},
      {"select_folder", Runs::main, {}, ""},
      // model store
      {"sync_model_library", Runs::main, texts({"modelRoot"}), ""},
      {"get_model_library", Runs::main, texts({"modelRoot"}), ""},
      {"get_model_library_meta", Runs::main, texts({"modelRoot"}), ""},
      {"get_custom_models", Runs::main, texts({"modelRoot"}), ""},
      {"save_custom_model", Runs::main,
       {{"modelRoot", T}, {"model", K::json_value}, {"previousModels", K::optional_json_array}}, ""},
      {"replace_custom_models", Runs::main,
       {{"modelRoot", T}, {"models", K::json_array}, {"previousModels", K::optional_json_array}}, ""},
      {"save_transformers_manifest", Runs::main,
       {{"modelsPath", T}, {"modelId", T}, {"manifest", K::json_value}}, ""},
      {"select_gguf_files", Runs::main, {}, ""},
      {"import_custom_model_file", Runs::main,
       texts({"modelRoot", "modelId", "resourceId", "filename", "resourceType", "sourcePath", "mode"}), ""},
      {"import_transformers_model_folder", Runs::main, texts({"modelsPath", "modelId", "sourcePath", "mode"}), ""},
      {"get_transformers_repository_files", Runs::task, texts({"platform", "repository", "revision"}), ""},
      {"download_model_resource", Runs::task,
       with({{"controls", K::download_controls}},
            with(texts({"modelsPath", "modelId", "resourceId", "url", "filename", "resourceType"}),
                 {{"expectedSizeBytes", K::optional_u64}, {"expectedSha256", OT}})),
       ""},
      {"pause_model_download", Runs::main,
       with({{"controls", K::download_controls}}, texts({"modelId", "resourceId", "resourceType"})), ""},
      {"model_resource_download_state", Runs::main,
       with({{"controls", K::download_controls}}, texts({"modelId", "resourceId", "resourceType"})), ""},
      {"cancel_model_download", Runs::task,
       with({{"controls", K::download_controls}},
            texts({"modelsPath", "modelId", "resourceId", "filename", "resourceType"})),
       "", true},
      {"model_resource_status", Runs::task, texts({"modelsPath", "modelId", "resourceId", "filename", "resourceType"}), "",
       true},
      {"model_resource_partial_status", Runs::task,
       texts({"modelsPath", "modelId", "resourceId", "filename", "resourceType"}), "", true},
      {"delete_model_resource", Runs::task, texts({"modelsPath", "modelId", "resourceId", "filename", "resourceType"}), "",
       true},
      {"delete_custom_model_directory", Runs::task,
       with({{"controls", K::download_controls}}, texts({"modelsPath", "modelId"})), "", true},
      // inference environments
      {"get_llama_cpp_release", Runs::pool, {}, "获取 llama.cpp 官方版本任务异常退出：{}"},
      {"install_llama_cpp", Runs::pool, texts({"assetUrl", "assetName", "version", "installRoot"}),
       "llama.cpp 安装任务异常退出：{}"},
      {"get_special_llama_releases", Runs::pool, texts({"environmentsRoot"}), "获取专属环境任务异常退出：{}"},
      {"get_cached_special_llama_releases", Runs::pool, texts({"environmentsRoot"}),
       "读取本地专属环境列表任务异常退出：{}"},
      {"install_special_llama_cpp", Runs::pool,
       with(texts({"environmentId", "environmentName", "sourceUrl", "recommendedVariant", "version"}),
            {{"assets", K::special_install_assets}, {"installRoot", T}}),
       "专属环境安装任务异常退出：{}"},
      {"import_llama_environment", Runs::pool,
       texts({"environmentId", "environmentName", "version", "recommendedVariant", "installRoot"}),
       "导入环境任务异常退出：{}"},
      {"import_custom_llama_environment", Runs::pool, texts({"environmentName", "description", "installRoot"}),
       "导入自定义环境任务异常退出：{}"},
      {"delete_custom_llama_environment", Runs::main, texts({"environmentsRoot", "environmentId"}), ""},
      {"sync_environment_library", Runs::pool, texts({"environmentsRoot"}), "同步环境库任务异常退出：{}"},
      {"get_cached_environment_library", Runs::pool, texts({"environmentsRoot"}), "读取本地环境库任务异常退出：{}"},
      {"get_environment_cloud_links", Runs::pool, texts({"environmentsRoot"}), "读取环境网盘配置任务异常退出：{}"},
      {"get_llama_cpp_installations", Runs::main, texts({"environmentsRoot"}), ""},
      {"get_all_llama_cpp_installations", Runs::main, texts({"environmentsRoot"}), ""},
      // Transformers environments
      {"install_transformers_environment", Runs::pool, texts({"environmentsRoot", "environmentId"}),
       "Transformers 环境安装任务异常退出：{}"},
      {"get_transformers_environments", Runs::pool, texts({"environmentsRoot"}), "检查 Transformers 版本任务异常退出：{}"},
      {"get_cached_transformers_environments", Runs::main, texts({"environmentsRoot"}), ""},
      {"delete_transformers_environment", Runs::main, texts({"environmentsRoot", "environmentId"}), ""},
      // model runtime
      {"start_llama_model", Runs::task,
       with({{"state", K::run_state}},
            with(texts({"environmentRoot", "serverExecutable", "modelRoot", "modelId", "resourceId", "filename",
                        "modelName"}),
                 {{"modelAlias", OT},
                  {"quantizationName", T},
                  {"multimodalResourceId", OT},
                  {"multimodalFilename", OT},
                  {"mtpResourceId", OT},
                  {"mtpFilename", OT},
                  {"extraArgs", K::optional_texts},
                  {"contextLength", K::u32},
                  {"gpuLayers", T},
                  {"port", K::u16}})),
       ""},
      {"start_transformers_model", Runs::task,
       with({{"state", K::run_state}},
            with(texts({"environmentRoot", "modelRoot", "modelId", "modelName", "environmentId"}),
                 {{"port", K::u16},
                  {"device", T},
                  {"dtype", T},
                  {"maxContext", K::u32},
                  {"customArgs", K::texts},
                  {"trustRemoteCode", K::boolean},
                  {"installMissingDependencies", K::boolean}})),
       ""},
      {"stop_llama_model", Runs::task, {{"state", K::run_state}}, "", true},
      {"get_running_model", Runs::task, {{"state", K::run_state}}, "", true},
      // member account
      {"member_get_captcha", Runs::main, {}, ""},
      {"member_register", Runs::main,
       texts({"username", "password", "confirmPassword", "email", "challengeId", "captcha"}), ""},
      {"member_login", Runs::main, texts({"username", "password"}), ""},
      {"member_me", Runs::main, texts({"accessToken"}), ""},
      {"member_refresh", Runs::main, {}, ""},
      {"member_logout", Runs::main, {{"accessToken", OT}}, ""},
      {"member_load_session", Runs::main, {}, ""},
  };
  return commands;
}

}  // namespace

// A view over the static vector, with no copy; its order is the table's order.
std::span<const CommandSpec> command_table() { return table(); }

// Linear scan comparing names exactly, walking the list from the start on each lookup; the first
// matching row wins, and nullptr makes the dispatcher report the name as unknown.
const CommandSpec* find_command(std::string_view name) {
  const auto& t = table();
  auto it = std::find_if(t.begin(), t.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == t.end() ? nullptr : &*it;
}

// Fills only the first {} of the row's failure text with the cause; a failure text without {}
// comes back unchanged, dropping the cause. For install_llama_cpp and a cause of disk full, the
// cause lands where {} stood in that row's text.
std::string abnormal_end_text(const CommandSpec& command, std::string_view cause) {
  if (!command.failure_text.empty()) {
    std::string out(command.failure_text);
    auto pos = out.find("{}");
    // The two characters of {} are swapped for the cause verbatim; any braces inside the cause
    // stay as they are.
    if (pos != std::string::npos) out.replace(pos, 2, cause);
    return out;
  }
  // Rows without failure text, which here are every main and task row, get the command name before
  // the fixed suffix; the cause is passed as an argument, so braces in it are printed, not parsed.
  return fmt::format("{} 任务异常退出：{}", command.name, cause);
}

}  // namespace kembry::core
