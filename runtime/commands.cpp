/*
 * Binds four command names to runtime bodies. Each lambda turns the parsed args into a request
 * struct by fixed key names, runs the body on the context's run_state and returns its result as
 * the command result. The Transformers start also builds a pyenv context from the same command
 * context and routes its two dependency steps to pyenv functions through it.
 */
#include "runtime/commands.hpp"

#include "runtime/llama_start.hpp"
#include "runtime/run_state.hpp"
#include "runtime/transformers_start.hpp"
#include "pyenv/model_dependencies.hpp"
#include "pyenv/settings.hpp"

namespace kembry::runtime {
namespace {

// Optional keys map to optional fields, and an absent "extraArgs" becomes an empty list.
LlamaStartRequest llama_request(const core::Args& args) {
  return LlamaStartRequest{
      .environment_root = args.text("environmentRoot"),
      .server_executable = args.text("serverExecutable"),
      .model_root = args.text("modelRoot"),
      .model_id = args.text("modelId"),
      .resource_id = args.text("resourceId"),
      .filename = args.text("filename"),
      .model_name = args.text("modelName"),
      .model_alias = args.optional_text("modelAlias"),
      .quantization_name = args.text("quantizationName"),
      .multimodal_resource_id = args.optional_text("multimodalResourceId"),
      .multimodal_filename = args.optional_text("multimodalFilename"),
      .mtp_resource_id = args.optional_text("mtpResourceId"),
      .mtp_filename = args.optional_text("mtpFilename"),
      .extra_args = args.optional_texts("extraArgs").value_or(std::vector<std::string>{}),
      .context_length = args.u32("contextLength"),
      .gpu_layers = args.text("gpuLayers"),
      .port = args.u16("port"),
  };
}

// Unlike the llama request, "customArgs" is read with texts rather than optional_texts.
TransformersStartRequest transformers_request(const core::Args& args) {
  return TransformersStartRequest{
      .environment_root = args.text("environmentRoot"),
      .model_root = args.text("modelRoot"),
      .model_id = args.text("modelId"),
      .model_name = args.text("modelName"),
      .environment_id = args.text("environmentId"),
      .port = args.u16("port"),
      .device = args.text("device"),
      .dtype = args.text("dtype"),
      .max_context = args.u32("maxContext"),
      .custom_args = args.texts("customArgs"),
      .trust_remote_code = args.boolean("trustRemoteCode"),
      .install_missing_dependencies = args.boolean("installMissingDependencies"),
  };
}

}  // namespace

// This overload uses HealthWaitPolicy's defaults: 1200 rounds 500 ms apart.
void register_commands(core::BodyRegistry& registry) { register_commands(registry, HealthWaitPolicy{}); }

void register_commands(core::BodyRegistry& registry, const HealthWaitPolicy& policy) {
  // The policy is captured by value, so the bound body keeps its own copy after register_commands
  // returns.
  registry.bind("start_llama_model", [policy](core::CommandContext& ctx, const core::Args& args) -> core::CommandResult {
    return start_llama_model(*ctx.run_state, llama_request(args), policy);
  });
  registry.bind("start_transformers_model", [](core::CommandContext& ctx, const core::Args& args) -> core::CommandResult {
    const pyenv::PyEnvContext pyenv_ctx = pyenv::make_pyenv_context(ctx);
    TransformersDependencySteps steps{
        .ensure_web_service = [&](const std::filesystem::path& python) {
          return pyenv::ensure_web_service_dependencies(pyenv_ctx, python);
        },
        .check_model = [&](const std::filesystem::path& python, const std::filesystem::path& folder, bool trust,
                           bool install) {
          return pyenv::check_model_dependencies(pyenv_ctx, python, folder, trust, install);
        }};
    return start_transformers_model(*ctx.run_state, transformers_request(args), steps);
  });
  registry.bind("stop_llama_model", [](core::CommandContext& ctx, const core::Args&) -> core::CommandResult {
    // A stop error passes through unchanged; success answers JSON null.
    if (auto stopped = stop_running_model(*ctx.run_state); !stopped) return std::unexpected(stopped.error());
    return ordered_json(nullptr);
  });
  registry.bind("get_running_model", [](core::CommandContext& ctx, const core::Args&) -> core::CommandResult {
    return get_running_model(*ctx.run_state);
  });
}

}  // namespace kembry::runtime
