#pragma once
// Where model resources live below the models root, and the per-model resource map that records
// the file name under which a resource was stored.
//
//   {root}/{safe id}/Quantizations/{file}        resource type "main"
//   {root}/{safe id}/Shared/{file}               resource types "mtp" and "multimodal"
//   {root}/{safe id}/Shared/.resource-map.json   the model's resource map
//   {root}/Transformers/{safe id}/{repo path}    resource type "transformers"
//
// {safe id} is sanitize_name of the model id. All functions are plain calls on the caller's
// thread; failures are user texts. Only the resource-map writers touch the disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/names.hpp"

namespace kembry::models {

// File name of the resource map inside a model's Shared folder.
inline constexpr std::string_view kResourceMapFileName = ".resource-map.json";
// Where add_resource_map_entry keeps a map it found unparseable before replacing it; later ones
// go beside it as ".resource-map.json.invalid.2", ".3", ... and never replace an earlier one.
inline constexpr std::string_view kInvalidResourceMapFileName = ".resource-map.json.invalid";
// Folder of every Transformers model, directly below the models root.
inline constexpr std::string_view kTransformersFolder = "Transformers";

// The one rule for a name before it becomes a path component of the store: not empty, no C0
// control character (system calls end a path at a NUL), and neither "." nor "..", also not when
// followed by dots or spaces, which Windows drops from the end of a name.
bool is_storable_name(std::string_view name);

// sanitize_name of the model id, the model's folder name below the models root. Fails with
// "模型或资源 ID 无效" when it is empty or the id holds a control character, and also when it is
// "Transformers": a model with that folder would share the Transformers tree, and deleting it
// would delete every Transformers model.
std::expected<std::string, std::string> safe_model_id(std::string_view model_id);

// "{resource type}:{sanitize_name(resource id)}", the member name of a resource in the map.
std::string resource_key(std::string_view resource_type, std::string_view resource_id);

// The last ordinary component of a file name, "/" and "\" both separating; a leading drive
// ("C:") or UNC prefix ("\\server\share") is no component. Empty components and "." are
// skipped. Nothing when the name has none, or when the last one fails is_storable_name.
std::optional<std::string> final_file_name(std::string_view file_name);

// Computes where a resource's file belongs; never touches the disk. Checks, in this order:
//   model or resource id empty after sanitize_name, holding a control character, or the
//                   model's folder reserved: "模型或资源 ID 无效"
//   "transformers": a relative repository path, no root or drive, no trailing separator, every
//                   component is_storable_name: "Transformers 仓库文件路径无效"; the path is
//                   joined unchanged
//   other types:   no control character, and a final component that is_storable_name:
//                   "资源文件名无效"
//   type not "main", "mtp", "multimodal", "transformers" (exact case): "不支持的模型资源类型"
std::expected<std::filesystem::path, std::string> resolve_resource_path(const std::filesystem::path& models_root,
                                                                        std::string_view model_id,
                                                                        std::string_view resource_id,
                                                                        std::string_view file_name,
                                                                        std::string_view resource_type);

// The file that holds a resource, as found on disk: the name the resource map records for its
// key, then the direct path, then the older name "{safe resource id}_{final name}", each in the
// direct path's folder and only when it is an existing regular file (links followed). When none
// exists it returns the direct path, which then does not exist. "transformers" resources always
// get their direct path. Errors are those of resolve_resource_path. Only reads.
std::expected<std::filesystem::path, std::string> resolve_mapped_resource(const std::filesystem::path& models_root,
                                                                          std::string_view model_id,
                                                                          std::string_view resource_id,
                                                                          std::string_view file_name,
                                                                          std::string_view resource_type);

// {root}/{sanitize_name(model id)}/Shared/.resource-map.json. No checks: callers validate the id.
std::filesystem::path resource_map_path(const std::filesystem::path& models_root, std::string_view model_id);

// The partial-download file of a resource: the extension followed by ".part" (model.gguf →
// model.gguf.part), or ".bin.part" when the name has no extension (README → README.bin.part,
// .env → .env.bin.part) or its extension is not valid UTF-8. A name too long to take the
// suffix is cut short first (platform::fit_name), so every storable name can be downloaded.
std::filesystem::path partial_file_path(const std::filesystem::path& final_path);

inline constexpr std::string_view kModelLockSuffix = ".model.lock";
// "{root}/.{safe id}.model.lock": held shared by whatever writes a model's files (downloads,
// imports), in any process, and exclusively by the deletion of the model, which thus waits for
// them wherever the files live ({safe id} and Transformers/{safe id}).
std::filesystem::path model_lock_path(const std::filesystem::path& models_root, std::string_view safe_id);

// Records `file_name` (a single name) under the resource's key. The map is pretty JSON with
// sorted keys; other members are kept. A map that is not a JSON object is moved aside (see
// kInvalidResourceMapFileName) and replaced; when it cannot be kept aside, nothing is written.
// Writers are serialised within the process and each write replaces the file through a
// store_temporary_name, so a concurrent reader never sees half a map.
// Errors: "创建资源映射目录失败：{}", "保存资源映射失败：{}".
std::expected<void, std::string> add_resource_map_entry(const std::filesystem::path& models_root,
                                                        std::string_view model_id, std::string_view resource_id,
                                                        std::string_view resource_type, std::string_view file_name);

// Removes the resource's key and rewrites the map (also when the key was absent). A missing,
// unreadable or unparseable map, or one that is not an object, is left as it is. Never fails.
void remove_resource_map_entry(const std::filesystem::path& models_root, std::string_view model_id,
                               std::string_view resource_id, std::string_view resource_type);

// Temporary names the store makes beside a final name (import copies and folders, map and
// manifest temporaries): "{name}.kembry-tmp-{pid}-{n}", a long name cut short (fit_name). The pid tells a later operation whether
// the process that made it is gone; the counter keeps threads of one process apart.
std::string store_temporary_name(std::string_view name);

// The pid in a name of exactly the form above, else nothing.
std::optional<long> store_temporary_owner(std::string_view name);

// Removes the store's temporary names of this model whose process is gone: in its Quantizations
// and Shared folders, in Transformers/{safe id} and its .kembry folder, and the folder import's
// Transformers/.{safe id}.kembry-tmp-* beside it (and its older form .{safe id}.kembry-import-{pid}).
// Names of this process are left alone (another thread may be writing them). Best effort:
// nothing is reported.
void sweep_model_temporaries(const std::filesystem::path& models_root, std::string_view model_id);

// `base` with `component` appended by the platform's rules. As with std::filesystem, an absolute
// component replaces the base: pass a single checked name, never unchecked outside text.
std::filesystem::path join_path(const std::filesystem::path& base, std::string component);

}  // namespace kembry::models
