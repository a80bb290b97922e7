#include "models/transformers_folder.hpp"

#include <fmt/format.h>

#include <set>

#include "core/names.hpp"
#include "models/custom_models.hpp"
#include "models/model_lock.hpp"
#include "models/resource_layout.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
namespace {

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The paths of the files a manifest lists as done.
std::set<std::string> completed_paths(const json& manifest) {
  std::set<std::string> out;
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    if (!f.is_object()) continue;
    auto status = f.find("status");
    auto path = f.find("path");
    if (status != f.end() && *status == "done" && path != f.end() && path->is_string()) out.insert(path->get<std::string>());
  }
  return out;
}

// The front end rewrites the manifest from what it knows of the model, which is less than the
// manifest holds (a folder import's "source"): members it leaves out are kept, and the completion
// time stays unless the set of completed files changed.
json merge_manifest(const std::string* old_bytes, const json& manifest) {
  if (!old_bytes || !manifest.is_object()) return manifest;
  json old;
  try {
    old = read_json(*old_bytes);
  } catch (const json::exception&) {
    return manifest;
  }
  if (!old.is_object()) return manifest;
  json merged = manifest;
  for (const auto& [key, value] : old.items()) {
    if (!merged.contains(key)) merged[key] = value;
  }
  if (old.contains("completed_at") && completed_paths(old) == completed_paths(manifest)) {
    merged["completed_at"] = old["completed_at"];
  }
  return merged;
}

}  // namespace

std::expected<void, std::string> copy_model_folder(const fs::path& source_root, const fs::path& folder,
                                                   const fs::path& target_root, const fs::path& final_root,
                                                   std::vector<RepositoryFile>& records, FileOps& ops) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("读取模型文件夹失败：{}", error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("读取模型文件夹项目失败：{}", error_text(ec)));
    const auto& entry = *it;
    const std::string name = text::path_text(entry.path().filename());
    if (name == ".kembry" || name == ".git") continue;
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("读取模型文件夹项目失败：{}", error_text(ec)));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto copied = copy_model_folder(source_root, entry.path(), target_root, final_root, records, ops); !copied) {
        return copied;
      }
      continue;
    }
    // A pipe or device would block the copy or stream without end; only regular files count.
    if (!fs::is_regular_file(status)) continue;

    std::string relative = text::path_text(entry.path().lexically_relative(source_root));
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    // The repository-path rule of the store: ordinary components only.
    if (!resolve_resource_path("/", "m", "r", relative, "transformers")) {
      return std::unexpected(std::string("模型文件夹中包含无效文件路径"));
    }
    const fs::path destination = target_root / relative;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建模型子目录失败：{}", error_text(ec)));
    if (auto copy_ec = ops.copy_file(entry.path(), destination)) {
      return std::unexpected(fmt::format("复制文件 {} 失败：{}", relative, error_text(copy_ec)));
    }
    auto source_size = fs::file_size(entry.path(), ec);
    if (ec) return std::unexpected(error_text(ec));
    auto copied_size = fs::file_size(destination, ec);
    if (ec) return std::unexpected(error_text(ec));
    if (source_size != copied_size) {
      (void)ops.remove(destination);
      return std::unexpected(fmt::format("文件复制校验失败：{}", relative));
    }
    RepositoryFile record;
    record.id = repository_file_id(relative);
    record.path = relative;
    record.size_bytes = source_size;
    record.url = "";
    record.status = "done";
    record.local_path = text::path_text(final_root / relative);
    records.push_back(std::move(record));
  }
  return {};
}

std::expected<json, std::string> import_transformers_folder(std::string_view models_path, std::string_view model_id,
                                                            std::string_view source_path, std::string_view mode,
                                                            FileOps& ops) {
  auto checked_id = safe_model_id(model_id);
  if (!checked_id) return std::unexpected(std::string("模型 ID 无效"));
  const std::string& safe_id = *checked_id;
  if (mode != "copy" && mode != "move") return std::unexpected(std::string("不支持的导入方式"));
  std::error_code ec;
  const fs::path chosen(std::string(text::trim_unicode(source_path)));
  const bool chosen_is_link = fs::is_symlink(fs::symlink_status(chosen, ec));
  const fs::path source = fs::canonical(chosen, ec);
  if (ec) return std::unexpected(fmt::format("所选模型文件夹不可用：{}", error_text(ec)));
  if (!fs::is_directory(fs::status(source, ec))) return std::unexpected(std::string("请选择 Transformers 模型文件夹"));
  const fs::path root(std::string(text::trim_unicode(models_path)));
  if (!root.is_absolute()) return std::unexpected(std::string("模型存储目录必须是绝对路径"));

  const fs::path transformers = root / kTransformersFolder;
  const fs::path target = transformers / safe_id;
  // Copying a folder into a folder below itself would copy its own output without end.
  if (is_within(fs::weakly_canonical(target, ec), source)) {
    return std::unexpected(std::string("不能把文件夹导入到它自己的子文件夹中"));
  }
  // Held until the copy has its name and a move has removed its source: a deletion of the model
  // (in any process) that has begun refuses the import before anything is touched, and a later
  // one waits for it.
  auto model_use = lock_model_for_writing(root, safe_id, kImportDuringDeletion);
  if (!model_use) return std::unexpected(model_use.error());
  sweep_model_temporaries(root, model_id);
  if (fs::exists(fs::symlink_status(target, ec))) {
    return std::unexpected(std::string("该模型的目标文件夹已存在，请删除旧模型或重新添加"));
  }

  // The copy fills a staging folder that takes the model's name only once it is complete.
  const fs::path staging = transformers / store_temporary_name("." + safe_id);
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("创建 Transformers 模型目录失败：{}", error_text(ec)));
  std::vector<RepositoryFile> records;
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto copied = copy_model_folder(source, source, staging, target, records, ops); !copied) {
    drop_staging();
    return std::unexpected(copied.error());
  }
  sort_repository_files(records);
  if (records.empty()) {
    drop_staging();
    return std::unexpected(std::string("所选文件夹中没有找到可导入的模型文件"));
  }
  if (auto moved = ops.rename_new(staging, target)) {
    drop_staging();
    if (moved == std::errc::file_exists || moved == std::errc::directory_not_empty) {
      return std::unexpected(std::string("该模型的目标文件夹已存在，请删除旧模型或重新添加"));
    }
    return std::unexpected(fmt::format("创建 Transformers 模型目录失败：{}", error_text(moved)));
  }
  const std::uint64_t total = total_size_bytes(records);

  if (mode == "move") {
    // The copy stays even when the source is only partly removed: some files may exist only
    // in the copy by then. A chosen link goes alone: the folder it names may be shared.
    if (chosen_is_link) {
      fs::remove(chosen, ec);
    } else {
      fs::remove_all(source, ec);
    }
    if (ec) return std::unexpected(fmt::format("模型文件已复制，但删除原始文件夹失败：{}", error_text(ec)));
  }
  json out = json::object();
  out["files"] = serialize_repository_files(records);
  out["total_size_bytes"] = total;
  return out;
}

std::expected<std::string, std::string> save_transformers_manifest(std::string_view models_path,
                                                                   std::string_view model_id, const json& manifest,
                                                                   FileOps& ops) {
  if (!safe_model_id(model_id)) return std::unexpected(std::string("模型 ID 无效"));
  const fs::path root{std::string(models_path)};
  if (!root.is_absolute()) return std::unexpected(std::string("模型存储目录必须是绝对路径"));
  auto model_use = lock_model_for_writing(root, sanitize_name(model_id), kWriteDuringDeletion);
  if (!model_use) return std::unexpected(model_use.error());
  sweep_model_temporaries(root, model_id);
  const fs::path folder = root / kTransformersFolder / sanitize_name(model_id) / ".kembry";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建模型清单目录失败：{}", error_text(ec)));
  const fs::path path = folder / "manifest.json";
  auto old_bytes = read_file_bytes(path);
  auto storable = to_storable_json(merge_manifest(old_bytes ? &*old_bytes : nullptr, manifest));
  if (!storable) return std::unexpected(fmt::format("保存模型清单失败：{}", storable.error()));
  const std::string& bytes = *storable;
  // A refresh that changes nothing leaves the file alone.
  if (old_bytes && *old_bytes == bytes) return text::path_text(path);
  const fs::path tmp = folder / store_temporary_name("manifest.json");
  if (auto written = ops.write_file(tmp, bytes)) {
    (void)ops.remove(tmp);
    return std::unexpected(fmt::format("写入模型清单失败：{}", error_text(written)));
  }
  if (auto moved = replace_file_fallback(path, tmp, ops)) {
    (void)ops.remove(tmp);
    return std::unexpected(fmt::format("保存模型清单失败：{}", error_text(moved)));
  }
  return text::path_text(path);
}

}  // namespace kembry::models
