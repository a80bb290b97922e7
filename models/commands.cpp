/*
 * Binds the model commands to the registry by name. Each body reads its arguments by key, calls
 * one model function and turns the result into a JSON reply or error text through reply. Endpoints
 * and the download control state come from the context, or else from process-wide defaults built
 * once. Downloads take two steps. The on_queue hook registers a keyed QueuedDownload when the call
 * is queued, and the body later takes the argument ticket as that type, so pause, state and cancel
 * commands work on the same shared state.
 */
#include "models/commands.hpp"

#include "core/endpoints.hpp"
#include "models/custom_models.hpp"
#include "models/download_control.hpp"
#include "models/gguf_import.hpp"
#include "models/model_library.hpp"
#include "models/repository_listing.hpp"
#include "models/resource_download.hpp"
#include "models/resource_status.hpp"
#include "models/transformers_folder.hpp"

namespace kembry::models {
namespace {

using core::Args;
using core::CommandContext;
using core::CommandResult;

template <class T>
CommandResult reply(std::expected<T, std::string> result) {
  // The error text is moved out unchanged. A void success answers JSON null, and any other value
  // becomes ordered_json.
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return ordered_json(nullptr);
  } else {
    return ordered_json(std::move(*result));
  }
}

const core::Endpoints& endpoints_of(const CommandContext& ctx) {
  // Built on first use and shared by every later call whose context carries no endpoints.
  static const core::Endpoints defaults = core::default_endpoints();
  return ctx.endpoints ? *ctx.endpoints : defaults;
}

// Start-up always places the state; a context built without it still gets one shared map.
std::shared_ptr<DownloadControlState> controls_of(const CommandContext& ctx) {
  static const auto fallback = std::make_shared<DownloadControlState>();
  return ctx.downloads ? ctx.downloads : fallback;
}

ResourceId resource_of(const Args& args) {
  // The order must follow ResourceId's fields: models path, model, resource, file name, type.
  return {args.text("modelsPath"), args.text("modelId"), args.text("resourceId"), args.text("filename"),
          args.text("resourceType")};
}

std::string key_of(const Args& args) {
  // The key uses model, resource and type only, the same three the queue hook uses, so pause and
  // state lookups find the queued entry.
  return make_download_key(args.text("modelId"), args.text("resourceId"), args.text("resourceType"));
}

}  // namespace

void register_commands(core::BodyRegistry& registry) {
  registry.bind("sync_model_library", [](CommandContext& ctx, const Args& args) {
    return reply(sync_model_library(args.text("modelRoot"), endpoints_of(ctx)));
  });
  registry.bind("get_model_library",
                [](CommandContext&, const Args& args) { return reply(get_model_library(args.text("modelRoot"))); });
  registry.bind("get_model_library_meta", [](CommandContext&, const Args& args) {
    return reply(get_model_library_meta(args.text("modelRoot")));
  });

  registry.bind("get_custom_models",
                [](CommandContext&, const Args& args) { return reply(get_custom_models(args.text("modelRoot"))); });
  registry.bind("save_custom_model", [](CommandContext&, const Args& args) {
    return reply(
        save_custom_model(args.text("modelRoot"), args.value("model"), {args.optional_value("previousModels")}));
  });
  registry.bind("replace_custom_models", [](CommandContext&, const Args& args) {
    return reply(
        replace_custom_models(args.text("modelRoot"), args.value("models"), {args.optional_value("previousModels")}));
  });

  registry.bind("select_gguf_files", [](CommandContext& ctx, const Args&) -> CommandResult {
    // There is no reply wrapper because the function already returns a CommandResult. It takes the
    // context's dialog service as a raw pointer.
    return select_gguf_files(ctx.dialogs.get());
  });
  registry.bind("import_custom_model_file", [](CommandContext&, const Args& args) {
    return reply(import_gguf_file({args.text("modelRoot"), args.text("modelId"), args.text("resourceId"),
                                   args.text("filename"), args.text("resourceType"), args.text("sourcePath"),
                                   args.text("mode")}));
  });
  registry.bind("import_transformers_model_folder", [](CommandContext&, const Args& args) {
    return reply(import_transformers_folder(args.text("modelsPath"), args.text("modelId"), args.text("sourcePath"),
                                            args.text("mode")));
  });
  registry.bind("save_transformers_manifest", [](CommandContext&, const Args& args) {
    return reply(save_transformers_manifest(args.text("modelsPath"), args.text("modelId"), args.value("manifest")));
  });

  registry.bind("get_transformers_repository_files", [](CommandContext& ctx, const Args& args) {
    const auto& e = endpoints_of(ctx);
    // Listing needs both the Hugging Face and ModelScope origins, while the download below passes
    // only the Hugging Face origin.
    ListingEnvironment env{{e.huggingface_origin, e.modelscope_origin}, e.extra_ca_file};
    return reply(list_repository_files(env, args.text("platform"), args.text("repository"), args.text("revision")));
  });

  registry.bind("download_model_resource", [](CommandContext& ctx, const Args& args) -> CommandResult {
    const auto& e = endpoints_of(ctx);
    DownloadEnvironment env{controls_of(ctx), ctx.events.get(), e.huggingface_origin, e.extra_ca_file, {}};
    DownloadRequest request{args.text("modelsPath"),
                            args.text("modelId"),
                            args.text("resourceId"),
                            args.text("url"),
                            args.text("filename"),
                            args.text("resourceType"),
                            args.optional_u64("expectedSizeBytes"),
                            args.optional_text("expectedSha256"),
                            std::static_pointer_cast<QueuedDownload>(args.ticket())};
    auto result = download_model_resource(env, request);
    if (!result) return std::unexpected(std::move(result.error()));
    // The result is serialised through its own to_json, not through reply.
    return result->to_json();
  });
  // Placed when the call is queued, so a pause, cancel or deletion reaches it before a worker does.
  registry.on_queue("download_model_resource", [](CommandContext& ctx, const json& raw,
                                                  core::AnswerWaiting answer) -> std::shared_ptr<void> {
    // Returning null places no entry; a call with missing text members is refused by the body
    // later.
    if (!raw.is_object()) return nullptr;
    auto text = [&raw](const char* key) -> const std::string* {
      auto it = raw.find(key);
      return it != raw.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* model = text("modelId");
    const std::string* resource = text("resourceId");
    const std::string* type = text("resourceType");
    // Arguments the body will refuse anyway.
    if (!model || !resource || !type) return nullptr;
    return QueuedDownload::enqueue(controls_of(ctx), make_download_key(*model, *resource, *type), *model,
                                   [answer = std::move(answer)] { return answer(DownloadResult::cancelled().to_json()); });
  });
  registry.bind("pause_model_download", [](CommandContext& ctx, const Args& args) {
    // Pause and state look up by key alone, while cancel receives the full resource identity,
    // including the path and file name.
    return reply(pause_download(*controls_of(ctx), key_of(args)));
  });
  registry.bind("model_resource_download_state", [](CommandContext& ctx, const Args& args) {
    return reply(download_state_text(*controls_of(ctx), key_of(args)));
  });
  registry.bind("cancel_model_download", [](CommandContext& ctx, const Args& args) {
    return reply(cancel_model_download(*controls_of(ctx), resource_of(args)));
  });

  registry.bind("model_resource_status",
                [](CommandContext&, const Args& args) { return reply(model_resource_status(resource_of(args))); });
  registry.bind("model_resource_partial_status", [](CommandContext&, const Args& args) {
    return reply(model_resource_partial_status(resource_of(args)));
  });
  registry.bind("delete_model_resource",
                [](CommandContext&, const Args& args) { return reply(delete_model_resource(resource_of(args))); });
  registry.bind("delete_custom_model_directory", [](CommandContext& ctx, const Args& args) {
    // Unlike the other deletions, this one also passes the shared download control state.
    return reply(delete_custom_model_directory(controls_of(ctx), args.text("modelsPath"), args.text("modelId")));
  });
}

}  // namespace kembry::models
