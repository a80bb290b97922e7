/*
 * Reads, checks and replaces the models root's library.json and library.meta.json. Readers resolve
 * both paths through model_library_paths. A file that cannot be found counts as absent and yields
 * the default library or an empty meta object. Only the library goes through
 * validate_model_library; the meta is just parsed. Installation parses and validates a downloaded
 * body, derives its meta, then swaps the pair through FileOps using temporaries and backups, so a
 * failed step puts the old pair back.
 */
#include "models/model_library.hpp"

#include <fmt/format.h>

#include <set>

#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
namespace {

// Yields "" for a non-object entry, a missing key or a non-string value, and trims Unicode
// whitespace. So "  " counts as missing, and " a " and "a" are the same id.
std::string trimmed_member(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return std::string(text::trim_unicode(it->get_ref<const std::string&>()));
}

// Any status error counts as absent, just like a missing file, so callers take their not-present
// branch instead of reporting an error.
bool can_inspect(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// Appends to the file name itself: "library.json" with ".download.tmp" gives
// "library.json.download.tmp" in the same folder.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  auto out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::expected<ModelLibraryPaths, std::string> model_library_paths(std::string_view model_root) {
  fs::path root(std::string(text::trim_unicode(model_root)));
  if (!root.is_absolute()) return std::unexpected(std::string("模型库目录必须是绝对路径"));
  std::error_code ec;
  // The root is created even for a read, so a first get on an empty machine leaves the folder in
  // place.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("创建模型库目录失败：{}", error_text(ec)));
  return ModelLibraryPaths{root / "library.json", root / "library.meta.json"};
}

std::expected<void, std::string> validate_model_library(const json& doc) {
  auto schema = doc.is_object() ? doc.find("schema_version") : doc.end();
  // Only an unsigned integer 1 passes; "1" as a string, 1.0 or a negative number are all refused
  // with the same message.
  if (!doc.is_object() || schema == doc.end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) {
    return std::unexpected(std::string("不支持的模型库 schema_version（当前仅支持 1）"));
  }
  if (trimmed_member(doc, "library_version").empty()) return std::unexpected(std::string("模型库缺少 library_version"));
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return std::unexpected(std::string("模型库缺少 models 数组"));
  std::set<std::string> model_ids;
  for (const auto& model : *models) {
    auto id = trimmed_member(model, "id");
    if (id.empty() || trimmed_member(model, "name").empty()) {
      return std::unexpected(std::string("模型条目必须包含非空 id 和 name"));
    }
    // Ids are compared after trimming, and the first repeated id stops validation at that entry.
    if (!model_ids.insert(id).second) return std::unexpected(fmt::format("模型 ID 重复：{}", id));
    auto quants = model.find("quantizations");
    // quantizations may be missing. When present it must be an array whose ids are unique within
    // this model only, so two models may share a quantization id.
    if (quants == model.end()) continue;
    if (!quants->is_array()) return std::unexpected(fmt::format("模型 {} 的 quantizations 必须是数组", id));
    std::set<std::string> quant_ids;
    for (const auto& quant : *quants) {
      auto qid = trimmed_member(quant, "id");
      if (qid.empty() || trimmed_member(quant, "name").empty()) {
        return std::unexpected(fmt::format("模型 {} 的量化版本必须包含 id 和 name", id));
      }
      if (!quant_ids.insert(qid).second) return std::unexpected(fmt::format("模型 {} 存在重复量化 ID：{}", id, qid));
    }
  }
  return {};
}

std::string sync_time_text(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds <= 0 ? std::string("0") : std::to_string(seconds);
}

json default_model_library() {
  return json{{"library_version", ""}, {"models", json::array()}, {"schema_version", 1}, {"updated_at", nullptr}};
}

json library_meta(const json& library, std::string_view source_url, std::string_view synced_at) {
  json meta = json::object();
  // at() throws on a missing member, so the library must already have passed
  // validate_model_library, as it has in install_downloaded_library.
  meta["library_version"] = library.at("library_version");
  auto updated = library.find("updated_at");
  meta["updated_at"] = updated == library.end() ? json(nullptr) : *updated;
  meta["synced_at"] = std::string(synced_at);
  meta["source_url"] = std::string(source_url);
  meta["model_count"] = library.at("models").size();
  return meta;
}

std::expected<json, std::string> get_model_library(std::string_view model_root) {
  auto paths = model_library_paths(model_root);
  if (!paths) return std::unexpected(paths.error());
  // A missing library file is not an error: the caller gets the empty default document.
  if (!can_inspect(paths->library)) return default_model_library();
  auto bytes = read_file_bytes(paths->library);
  if (!bytes) return std::unexpected(fmt::format("读取本地模型库失败：{}", error_text(bytes.error())));
  json doc;
  try {
    doc = read_json(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("本地模型库 JSON 无效：{}", json_error_text(e)));
  }
  // A library that parses but fails validation is reported as an error, not replaced by the
  // default.
  if (auto valid = validate_model_library(doc); !valid) return std::unexpected(valid.error());
  return doc;
}

std::expected<json, std::string> get_model_library_meta(std::string_view model_root) {
  auto paths = model_library_paths(model_root);
  if (!paths) return std::unexpected(paths.error());
  // The meta is parsed but never validated, so whatever JSON value is stored there is returned as
  // it is.
  if (!can_inspect(paths->meta)) return json::object();
  auto bytes = read_file_bytes(paths->meta);
  if (!bytes) return std::unexpected(fmt::format("读取模型库同步信息失败：{}", error_text(bytes.error())));
  try {
    return read_json(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("模型库同步信息无效：{}", json_error_text(e)));
  }
}

std::expected<void, std::string> install_model_library(const ModelLibraryPaths& paths, std::string_view library_bytes,
                                                       const json& meta, FileOps& ops) {
  // Temporaries and backups sit beside their targets in the root, so every rename below stays
  // within one directory.
  const auto library_tmp = with_suffix(paths.library, ".download.tmp");
  const auto meta_tmp = with_suffix(paths.meta, ".tmp");
  const auto library_backup = with_suffix(paths.library, ".previous.tmp");
  const auto meta_backup = with_suffix(paths.meta, ".previous.tmp");
  auto drop_temporaries = [&] {
    (void)ops.remove(library_tmp);
    (void)ops.remove(meta_tmp);
  };

  if (auto ec = ops.write_file(library_tmp, library_bytes)) {
    return std::unexpected(fmt::format("写入模型库临时文件失败：{}", error_text(ec)));
  }
  // Both new files are written before anything old is touched, so a write failure leaves the
  // installed pair as it was.
  if (auto ec = ops.write_file(meta_tmp, to_pretty_json(meta))) {
    (void)ops.remove(library_tmp);
    return std::unexpected(fmt::format("写入同步信息临时文件失败：{}", error_text(ec)));
  }
  (void)ops.remove(library_backup);
  (void)ops.remove(meta_backup);

  // Checked after stale backups are cleared; only a file present now is moved aside and later
  // restored.
  const bool had_library = can_inspect(paths.library);
  const bool had_meta = can_inspect(paths.meta);
  if (had_library) {
    if (auto ec = ops.rename(paths.library, library_backup)) {
      drop_temporaries();
      return std::unexpected(fmt::format("备份旧模型库失败：{}", error_text(ec)));
    }
  }
  if (had_meta) {
    if (auto ec = ops.rename(paths.meta, meta_backup)) {
      // The library was already moved aside, so it goes back before the error is reported.
      if (had_library) (void)ops.rename(library_backup, paths.library);
      drop_temporaries();
      return std::unexpected(fmt::format("备份旧同步信息失败：{}", error_text(ec)));
    }
  }
  // The library goes in first. Between this and the meta rename, a reader finds the new library
  // with no meta file, which get_model_library_meta reports as an empty object.
  std::error_code failed = ops.rename(library_tmp, paths.library);
  if (!failed) failed = ops.rename(meta_tmp, paths.meta);
  // Both targets are removed first, so a target that had no backup ends up absent rather than new.
  // Then each backup that was made is renamed back.
  if (failed) {
    (void)ops.remove(paths.library);
    (void)ops.remove(paths.meta);
    if (had_library) (void)ops.rename(library_backup, paths.library);
    if (had_meta) (void)ops.rename(meta_backup, paths.meta);
    drop_temporaries();
    return std::unexpected(fmt::format("替换本地模型库失败，已尝试恢复旧版本：{}", error_text(failed)));
  }
  (void)ops.remove(library_backup);
  (void)ops.remove(meta_backup);
  return {};
}

std::expected<json, std::string> install_downloaded_library(std::string_view model_root, std::string_view body,
                                                            std::string_view source_url, FileOps& ops) {
  json library;
  try {
    // The body is parsed only to check it. install_model_library writes the original bytes, so
    // library.json keeps the service's formatting and key order.
    library = read_json(body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("服务器 JSON 格式错误：{}", json_error_text(e)));
  }
  if (auto valid = validate_model_library(library); !valid) return std::unexpected(valid.error());
  auto paths = model_library_paths(model_root);
  if (!paths) return std::unexpected(paths.error());
  // synced_at is the current Unix second, and the address is recorded as source_url exactly as
  // given.
  auto meta = library_meta(library, source_url, sync_time_text());
  if (auto installed = install_model_library(*paths, body, meta, ops); !installed) {
    return std::unexpected(installed.error());
  }
  return json{{"library", std::move(library)}, {"meta", std::move(meta)}};
}

}  // namespace kembry::models
