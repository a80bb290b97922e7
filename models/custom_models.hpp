#pragma once
// The user's own model list, custom_models.json in the models root. Entries are the front
// end's records, kept as sent; only `id` and `name` of a saved entry are looked at.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/file_ops.hpp"

namespace kembry::models {

// {root}/custom_models.json; the root (trimmed) must be absolute and is created.
std::expected<std::filesystem::path, std::string> custom_models_path(std::string_view model_root);

json default_custom_models_document();

// An edit is refused with this text when it was built on a list that is no longer the stored
// one: another window or process wrote the file in the meantime. The caller reads again and
// builds its edit anew.
inline constexpr std::string_view kStaleCustomModelsText = "我的模型已在别处更改，请重新读取后再试";

// The `models` list an edit was built from, as its caller last read it; none: no check.
struct EditBasis {
  const json* models = nullptr;
};

std::expected<json, std::string> get_custom_models(std::string_view model_root, FileOps& ops = real_file_ops());
std::expected<json, std::string> save_custom_model(std::string_view model_root, const json& model, EditBasis basis,
                                                   FileOps& ops = real_file_ops());
std::expected<void, std::string> replace_custom_models(std::string_view model_root, const json& models,
                                                       EditBasis basis, FileOps& ops = real_file_ops());
inline std::expected<json, std::string> save_custom_model(std::string_view model_root, const json& model,
                                                          FileOps& ops = real_file_ops()) {
  return save_custom_model(model_root, model, EditBasis{}, ops);
}
inline std::expected<void, std::string> replace_custom_models(std::string_view model_root, const json& models,
                                                              FileOps& ops = real_file_ops()) {
  return replace_custom_models(model_root, models, EditBasis{}, ops);
}

// Moves `temporary` onto `target`; when that fails, deletes the target and moves again.
// The error is the second move's.
std::error_code replace_file_fallback(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                      FileOps& ops = real_file_ops());

}  // namespace kembry::models
