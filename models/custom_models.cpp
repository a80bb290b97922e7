#include "models/custom_models.hpp"

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
namespace {

// A member as trimmed text; anything that is not a text reads as empty.
std::string trimmed_member(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return std::string(text::trim_unicode(it->get_ref<const std::string&>()));
}

bool is_current_schema(const json& doc) {
  auto it = doc.find("schema_version");
  return it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == 1;
}

// Step one of the format upgrade. A root that is no object (an array, a text, a number) cannot
// carry the members; it is reported, and the file is left as it is.
std::expected<bool, std::string> upgrade_schema(json& doc) {
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return std::unexpected(std::string("根节点不是 JSON 对象"));
  if (is_current_schema(doc)) return false;
  doc["schema_version"] = 1;
  return true;
}

struct WriteTexts {
  const char* write_prefix;  // nullptr: the system text alone
  const char* move_prefix;   // also for a document the reader could not take back
};

fs::path temporary_of(const fs::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<void, std::string> write_document(const fs::path& path, const json& doc, WriteTexts texts, FileOps& ops) {
  auto text = to_storable_json(doc);
  if (!text) return std::unexpected(fmt::format("{}{}", texts.move_prefix, text.error()));
  auto tmp = temporary_of(path);
  if (auto ec = ops.write_file(tmp, *text)) {
    // A write cut short (a full disk) leaves a piece of the document behind.
    (void)ops.remove(tmp);
    if (!texts.write_prefix) return std::unexpected(error_text(ec));
    return std::unexpected(fmt::format("{}{}", texts.write_prefix, error_text(ec)));
  }
  if (auto ec = replace_file_fallback(path, tmp, ops)) {
    return std::unexpected(fmt::format("{}{}", texts.move_prefix, error_text(ec)));
  }
  return {};
}

// Readers that may rewrite the file and writers take this lock, in every process: the file is
// read, changed and written whole through one temporary name. A lock that cannot be taken
// (read-only folder) leaves the write to fail on its own.
platform::FileLock lock_custom_models(const fs::path& path) {
  auto locked = platform::FileLock::acquire(path.parent_path() / ".custom_models.lock", platform::LockWait::block);
  if (!locked) return {};
  locked->second.remove_when_done();
  return std::move(locked->second);
}

bool can_inspect(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// A temporary file found while holding the lock is the remains of a write that did not end:
// nobody else is writing. It goes once the document itself is in place; without the document
// it may hold the only copy of the last write (both moves failed) and stays.
void sweep_temporary(const fs::path& path, const platform::FileLock& lock, FileOps& ops) {
  if (!lock.held() || !can_inspect(path)) return;
  std::error_code ec;
  auto tmp = temporary_of(path);
  if (fs::is_regular_file(fs::symlink_status(tmp, ec))) (void)ops.remove(tmp);
}

// The stored document for an edit: the default when there is none, else the file read and
// parsed, with step one of the format upgrade applied.
std::expected<json, std::string> load_for_edit(const fs::path& path) {
  json doc = default_custom_models_document();
  if (can_inspect(path)) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(error_text(bytes.error()));
    try {
      doc = read_json(*bytes);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("读取我的模型数据失败：{}", json_error_text(e)));
    }
  }
  if (auto upgraded = upgrade_schema(doc); !upgraded) {
    return std::unexpected(fmt::format("读取我的模型数据失败：{}", upgraded.error()));
  }
  return doc;
}

// The list a reader is given for `doc`: its `models`, or none when that is no array.
bool same_list_as_read(const json& doc, const json& basis) {
  static const json none = json::array();
  auto it = doc.find("models");
  const json& stored = it != doc.end() && it->is_array() ? *it : none;
  return stored == basis;
}

}  // namespace

std::error_code replace_file_fallback(const fs::path& target, const fs::path& temporary, FileOps& ops) {
  if (!ops.rename(temporary, target)) return {};
  (void)ops.remove(target);
  return ops.rename(temporary, target);
}

json default_custom_models_document() { return json{{"schema_version", 1}, {"models", json::array()}}; }

std::expected<fs::path, std::string> custom_models_path(std::string_view model_root) {
  fs::path root(std::string(text::trim_unicode(model_root)));
  if (!root.is_absolute()) return std::unexpected(std::string("模型存储目录必须是绝对路径"));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("创建 ModelHub 目录失败：{}", error_text(ec)));
  return root / "custom_models.json";
}

std::expected<json, std::string> get_custom_models(std::string_view model_root, FileOps& ops) {
  auto path = custom_models_path(model_root);
  if (!path) return std::unexpected(path.error());
  auto writers = lock_custom_models(*path);
  sweep_temporary(*path, writers, ops);
  if (!can_inspect(*path)) return default_custom_models_document();
  auto bytes = read_file_bytes(*path);
  if (!bytes) return std::unexpected(fmt::format("读取我的模型失败：{}", error_text(bytes.error())));
  json doc;
  try {
    doc = read_json(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("我的模型数据格式无效：{}", json_error_text(e)));
  }
  auto changed = upgrade_schema(doc);
  if (!changed) return std::unexpected(fmt::format("我的模型数据格式无效：{}", changed.error()));
  bool rewrite = *changed;
  if (auto it = doc.find("models"); it == doc.end() || !it->is_array()) {
    doc["models"] = json::array();
    rewrite = true;
  }
  if (rewrite) {
    auto written = write_document(*path, doc, {"写入我的模型数据失败：", "升级我的模型数据格式失败："}, ops);
    if (!written) return std::unexpected(written.error());
  }
  return doc;
}

std::expected<json, std::string> save_custom_model(std::string_view model_root, const json& model, EditBasis basis,
                                                   FileOps& ops) {
  auto path = custom_models_path(model_root);
  if (!path) return std::unexpected(path.error());
  auto writers = lock_custom_models(*path);
  sweep_temporary(*path, writers, ops);
  if (trimmed_member(model, "name").empty()) return std::unexpected(std::string("请填写模型名称"));
  auto id = trimmed_member(model, "id");
  if (id.empty()) return std::unexpected(std::string("模型 ID 无效"));

  auto doc = load_for_edit(*path);
  if (!doc) return std::unexpected(doc.error());
  if (basis.models && !same_list_as_read(*doc, *basis.models)) {
    return std::unexpected(std::string(kStaleCustomModelsText));
  }
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return std::unexpected(std::string("我的模型数据缺少 models 数组"));

  bool replaced = false;
  for (auto& element : *models) {
    if (!element.is_object()) continue;
    auto it = element.find("id");
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      element = model;
      replaced = true;
      break;
    }
  }
  if (!replaced) models->push_back(model);

  auto written = write_document(*path, *doc, {"写入我的模型数据失败：", "保存我的模型数据失败："}, ops);
  if (!written) return std::unexpected(written.error());
  return std::move(*doc);
}

std::expected<void, std::string> replace_custom_models(std::string_view model_root, const json& models,
                                                       EditBasis basis, FileOps& ops) {
  auto path = custom_models_path(model_root);
  if (!path) return std::unexpected(path.error());
  auto writers = lock_custom_models(*path);
  sweep_temporary(*path, writers, ops);
  if (basis.models) {
    auto stored = load_for_edit(*path);
    if (!stored) return std::unexpected(stored.error());
    if (!same_list_as_read(*stored, *basis.models)) return std::unexpected(std::string(kStaleCustomModelsText));
  }
  json doc = {{"schema_version", 1}, {"models", models}};
  return write_document(*path, doc, {nullptr, "保存我的模型数据失败："}, ops);
}

}  // namespace kembry::models
