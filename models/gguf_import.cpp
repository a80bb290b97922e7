#include "models/gguf_import.hpp"

#include <fmt/format.h>

#include "models/download_control.hpp"
#include "models/model_lock.hpp"
#include "models/resource_layout.hpp"
#include "models/ascii.hpp"
#include "platform/dialogs.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
namespace {

std::expected<std::uintmax_t, std::string> file_size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  return size;
}

// The copy goes to a temporary name beside the target and takes the target's name only when
// complete, so an interrupted or failed copy never looks like an imported model. A linked source
// is read through its link: the store holds the bytes, never a link.
std::expected<void, std::string> copy_into_place(const fs::path& source, const fs::path& target,
                                                 std::string_view mismatch_text, FileOps& ops) {
  const fs::path staging = target.parent_path() / store_temporary_name(target.filename().native());
  if (auto ec = ops.copy_file(source, staging)) {
    (void)ops.remove(staging);
    return std::unexpected(fmt::format("复制模型文件失败：{}", error_text(ec)));
  }
  auto source_size = file_size_of(source);
  auto staged_size = source_size ? file_size_of(staging) : source_size;
  if (!source_size || !staged_size) {
    (void)ops.remove(staging);
    return std::unexpected(source_size ? staged_size.error() : source_size.error());
  }
  if (*source_size != *staged_size) {
    (void)ops.remove(staging);
    return std::unexpected(std::string(mismatch_text));
  }
  if (auto ec = ops.rename_new(staging, target)) {
    (void)ops.remove(staging);
    if (ec == std::errc::file_exists) return std::unexpected(fmt::format("目标文件已存在：{}", text::path_text(target)));
    return std::unexpected(fmt::format("复制模型文件失败：{}", error_text(ec)));
  }
  return {};
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace

bool has_gguf_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_lower(name.substr(dot + 1)) == "gguf";
}

std::expected<json, std::string> import_gguf_file(const GgufImportRequest& r, FileOps& ops) {
  if (r.mode != "copy" && r.mode != "move") return std::unexpected(std::string("导入方式无效"));
  const fs::path source(r.source_path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(source, ec)) || ec) return std::unexpected(std::string("所选文件不存在"));
  const std::string name = source.filename().string();
  if (!has_gguf_extension(name)) return std::unexpected(std::string("第一阶段仅支持导入 GGUF 文件"));
  if (!text::is_valid_utf8(name)) return std::unexpected(std::string("文件名无效"));
  // A relative root would land below whatever folder the process happens to run in.
  if (!fs::path(r.model_root).is_absolute()) return std::unexpected(std::string("模型存储目录必须是绝对路径"));

  auto target = resolve_resource_path(r.model_root, r.model_id, r.resource_id, name, r.resource_type);
  if (!target) return std::unexpected(target.error());
  // Held until the file is in place for good: a deletion of the model (in any process) that has
  // begun refuses the import before the source is touched, and a later one waits for it.
  auto model_use = lock_model_for_writing(r.model_root, sanitize_name(r.model_id), kImportDuringDeletion);
  if (!model_use) return std::unexpected(model_use.error());
  sweep_model_temporaries(r.model_root, r.model_id);
  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建模型目录失败：{}", error_text(ec)));
  if (fs::exists(fs::symlink_status(*target, ec))) {
    return std::unexpected(fmt::format("目标文件已存在：{}", text::path_text(*target)));
  }
  // Held while the file is placed: a download of the same resource (in any process) would
  // otherwise finish onto it, and none can start meanwhile.
  auto part_lock = lock_partial(partial_file_path(*target));
  if (!part_lock) return std::unexpected(fmt::format("检查下载状态失败：{}", part_lock.error()));
  if (!*part_lock) {
    return std::unexpected(std::string("该文件正在下载，请等待下载结束或取消下载后再导入"));
  }

  // A move renames the file itself; a link is copied through (its target may be shared, such as
  // a download cache's blob) and only the link goes afterwards.
  const bool renamed = r.mode == "move" && !is_link(source) && !ops.rename_new(source, *target);
  if (!renamed) {
    auto mismatch = r.mode == "copy" ? "文件复制校验失败，原文件已保留" : "文件移动校验失败，原文件已保留";
    if (auto copied = copy_into_place(source, *target, mismatch, ops); !copied) return std::unexpected(copied.error());
  }
  // Until the source is gone, a failure puts everything back as it was. Should the renamed file
  // not go back, it stays in the store rather than being lost.
  auto undo = [&] {
    if (renamed) {
      (void)ops.rename_new(*target, source);
    } else {
      (void)ops.remove(*target);
    }
  };

  auto size = file_size_of(*target);
  if (!size) {
    undo();
    return std::unexpected(size.error());
  }
  const std::string stored = target->filename().string();
  if (auto mapped = add_resource_map_entry(r.model_root, r.model_id, r.resource_id, r.resource_type, stored); !mapped) {
    undo();
    return std::unexpected(mapped.error());
  }
  if (r.mode == "move" && !renamed) {
    if (auto removed = ops.remove(source)) {
      undo();
      remove_resource_map_entry(r.model_root, r.model_id, r.resource_id, r.resource_type);
      return std::unexpected(fmt::format("目标文件已复制，但删除原文件失败：{}", error_text(removed)));
    }
  }

  json out = json::object();
  out["filename"] = json_string_value(stored);
  out["import_mode"] = r.mode;
  out["path"] = text::path_text(*target);
  out["size_bytes"] = static_cast<std::uint64_t>(*size);
  out["source_url"] = nullptr;
  return out;
}

ordered_json select_gguf_files(platform::Dialogs* dialogs) {
  if (!dialogs) return nullptr;
  platform::FilePickRequest request;
  request.filters.push_back({"GGUF 模型文件", {"gguf"}});
  request.multiple = true;
  auto chosen = dialogs->pick_files(request);
  if (!chosen || !*chosen || (*chosen)->empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& p : **chosen) out.push_back(text::path_text(p));
  return out;
}

}  // namespace kembry::models
