#include "models/resource_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "core/names.hpp"
#include "models/resource_download.hpp"
#include "models/model_lock.hpp"
#include "models/resource_layout.hpp"
#include "platform/file_lock.hpp"
#include "platform/utf8.hpp"

namespace kembry::models {
namespace fs = std::filesystem;
namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether a writer (of this process or another) still holds a lock file below `folder`: an
// import placing a file holds the partial file's lock, a map writer the map's. Lock names may be
// cut short (platform::fit_name), so every ".….lock" counts.
bool lock_held_below(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.starts_with(".") || !name.ends_with(".lock")) continue;
    if (auto held = platform::FileLock::held_elsewhere(it->path()); held && *held) return true;
  }
  return false;
}

}  // namespace

std::expected<ordered_json, std::string> model_resource_status(const ResourceId& r) {
  auto path = resolve_mapped_resource(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type);
  if (!path) return std::unexpected(path.error());
  // Only while no deletion of the model runs; the next call sweeps otherwise.
  if (auto direct = resolve_resource_path(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type);
      direct && has_download_leftovers(*direct)) {
    if (auto model_use = lock_model_for_writing(r.models_path, sanitize_name(r.model_id), kWriteDuringDeletion)) {
      sweep_download_leftovers(*direct);
    }
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return ordered_json(nullptr);
  return ordered_json(text::path_text(*path));
}

std::expected<ordered_json, std::string> model_resource_partial_status(const ResourceId& r) {
  auto path = resolve_resource_path(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type);
  if (!path) return std::unexpected(path.error());
  auto partial = partial_file_path(*path);
  struct stat st;
  if (::stat(partial.c_str(), &st) != 0) {
    if (errno == ENOENT) return ordered_json(nullptr);
    return std::unexpected(fmt::format("读取临时下载文件失败：{}", error_text(errno)));
  }
  return ordered_json(static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, std::string> delete_model_resource(const ResourceId& r) {
  auto path = resolve_mapped_resource(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type);
  if (!path) return std::unexpected(path.error());
  // The map is rewritten in the model's folder, which a running deletion is removing. Without
  // a models root there is nothing to remove and nothing to lock.
  ModelWriteLock model_use;
  std::error_code ec;
  if (fs::is_directory(r.models_path, ec)) {
    auto locked = lock_model_for_writing(r.models_path, sanitize_name(r.model_id), kWriteDuringDeletion);
    if (!locked) return std::unexpected(locked.error());
    model_use = std::move(*locked);
  }
  sweep_model_temporaries(r.models_path, r.model_id);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("删除模型文件失败：{}", error_text(errno)));
  }
  remove_resource_map_entry(r.models_path, r.model_id, r.resource_id, r.resource_type);
  if (auto direct = resolve_resource_path(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type)) {
    sweep_download_leftovers(*direct);
  }
  return {};
}

std::expected<void, std::string> cancel_model_download(DownloadControlState& controls, const ResourceId& r) {
  if (auto cancelled = cancel_download(controls, make_download_key(r.model_id, r.resource_id, r.resource_type));
      !cancelled) {
    return cancelled;
  }
  auto path = resolve_resource_path(r.models_path, r.model_id, r.resource_id, r.filename, r.resource_type);
  if (!path) return std::unexpected(path.error());
  // The partial file lies in the model's folder: it is deleted only as one of its writers (a
  // deletion of the model waits for the cancel), and not at all while a deletion of the model
  // runs, in this process or another (that removes it with the folder, and nothing of the
  // folder may come or go under it). The deletion failing is no failure of the cancel.
  std::error_code ec;
  if (!fs::is_directory(r.models_path, ec)) return {};
  auto model_use = lock_model_for_writing(r.models_path, sanitize_name(r.model_id), kWriteDuringDeletion);
  if (!model_use) return {};
  auto partial = partial_file_path(*path);
  auto left_to_owner = delete_unowned_partial(controls, partial);
  if (!left_to_owner) return std::unexpected(left_to_owner.error());
  if (!*left_to_owner) {
    std::error_code ignored;
    fs::remove(resume_record_path(partial), ignored);
  }
  return {};
}

std::expected<void, std::string> delete_custom_model_directory(const std::shared_ptr<DownloadControlState>& controls,
                                                               std::string_view models_path, std::string_view model_id,
                                                               DeletionWait wait) {
  // "Transformers" as a model folder is the folder of every Transformers model.
  auto safe_id = safe_model_id(model_id);
  if (!safe_id) return std::unexpected(std::string("模型 ID 无效，已阻止删除"));
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(std::string(text::trim_unicode(models_path))), ec);
  if (ec) return std::unexpected(fmt::format("模型存储目录不可用：{}", error_text(ec)));
  const fs::path model_folder = root / *safe_id;
  if (!same_path(model_folder.parent_path(), root) || same_path(model_folder, root)) {
    return std::unexpected(std::string("模型目录路径无效，已阻止删除"));
  }

  const fs::path transformers = root / kTransformersFolder;
  const fs::path transformers_model = transformers / *safe_id;

  // Held to the end: no new download of this model starts while its folders go away, and one
  // that waits for a worker ends "cancelled" without starting.
  auto deletion = begin_model_deletion(controls, model_id);
  if (!deletion) return std::unexpected(deletion.error());
  // The mark, held to the end, refuses every new writer of any process (see model_lock.hpp);
  // the model lock, held exclusively to the end, is what the writers hold shared while they
  // run. A writer of another process cannot be cancelled from here, only waited for.
  platform::FileLock mark;
  platform::FileLock model_lock;
  auto take = [](const fs::path& path, platform::FileLock& into) -> std::expected<void, std::string> {
    auto locked = platform::FileLock::acquire(path, platform::LockWait::try_once);
    if (!locked) return std::unexpected(fmt::format("检查下载状态失败：{}", locked.error()));
    if (locked->first == platform::FileLock::Outcome::acquired) {
      into = std::move(locked->second);
      into.remove_when_done();
    }
    return {};
  };
  for (int check = 1;; ++check) {
    // Another deletion of the model holds the mark until it ends.
    if (!mark.held()) {
      if (auto taken = take(model_deletion_mark_path(root, *safe_id), mark); !taken) return std::unexpected(taken.error());
    }
    auto busy = model_has_downloads(*controls, model_id);
    if (!busy) return std::unexpected(busy.error());
    if (mark.held() && !*busy && !model_lock.held()) {
      if (auto taken = take(model_lock_path(root, *safe_id), model_lock); !taken) return std::unexpected(taken.error());
    }
    if (model_lock.held() && !lock_held_below(model_folder) && !lock_held_below(transformers_model)) break;
    std::this_thread::sleep_for(wait.interval);
    if (check >= wait.checks) {
      return std::unexpected(std::string("模型下载任务尚未停止，请稍后再试；模型文件夹尚未删除"));
    }
  }

  auto status = fs::symlink_status(model_folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("检查模型目录失败：{}", error_text(ec)));
  }
  if (!ec && fs::exists(status)) {
    if (fs::is_symlink(status)) {
      if (::unlink(model_folder.c_str()) != 0) {
        return std::unexpected(fmt::format("删除模型目录链接失败：{}", error_text(errno)));
      }
    } else {
      auto canonical = fs::canonical(model_folder, ec);
      if (ec) return std::unexpected(fmt::format("解析模型目录失败：{}", error_text(ec)));
      if (!same_path(canonical.parent_path(), root)) {
        return std::unexpected(std::string("模型目录不在 ModelHub 根目录内，已阻止删除"));
      }
      fs::remove_all(canonical, ec);
      if (ec) return std::unexpected(fmt::format("删除模型文件夹失败：{}", error_text(ec)));
    }
  }

  // A folder import's copy lies beside the model's folder, not in it.
  sweep_model_temporaries(root, model_id);
  (void)fs::status(transformers_model, ec);
  if (ec) return {};
  auto transformers_canonical = fs::canonical(transformers, ec);
  if (ec) return std::unexpected(fmt::format("解析 Transformers 目录失败：{}", error_text(ec)));
  auto model_canonical = fs::canonical(transformers_model, ec);
  if (ec) return std::unexpected(fmt::format("解析 Transformers 模型目录失败：{}", error_text(ec)));
  if (!same_path(model_canonical.parent_path(), transformers_canonical)) {
    return std::unexpected(std::string("Transformers 模型目录路径无效，已阻止删除"));
  }
  fs::remove_all(model_canonical, ec);
  if (ec) return std::unexpected(fmt::format("删除 Transformers 模型文件夹失败：{}", error_text(ec)));
  return {};
}

}  // namespace kembry::models
