#include "engines/custom_delete.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "engines/layout.hpp"
#include "engines/leftovers.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

namespace fs = std::filesystem;

std::expected<void, std::string> delete_custom_llama_environment(Services& s, std::string_view root_arg,
                                                                 std::string_view id_arg) {
  FileOps& ops = *s.files;
  std::string id(text::trim_unicode(id_arg));
  if (!is_custom_id(id)) return std::unexpected(std::string("自定义环境 ID 无效，已阻止删除。"));
  fs::path root_given{std::string(text::trim_unicode(root_arg))};
  if (!root_given.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  std::error_code ec;
  fs::path root = fs::canonical(root_given, ec);
  if (ec) return std::unexpected(fmt::format("环境存储目录不可用：{}", error_text(ec)));
  if (!fs::is_directory(root, ec)) return std::unexpected(std::string("环境存储路径不是目录。"));

  fs::path target = root / id;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("找不到要删除的自定义环境：{}", error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("目标不是有效的自定义环境文件夹，已阻止删除。"));
  fs::path resolved = fs::canonical(target, ec);
  if (ec) return std::unexpected(fmt::format("解析自定义环境目录失败：{}", error_text(ec)));
  if (!resolved.has_parent_path() || resolved.parent_path() != root) {
    return std::unexpected(std::string("自定义环境目录不在 Environments 根目录内，已阻止删除。"));
  }

  auto bytes = read_file_bytes(resolved / kManifestFile);
  if (!bytes) return std::unexpected(fmt::format("读取环境清单失败，已阻止删除：{}", error_text(bytes.error())));
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("读取环境清单失败，已阻止删除：stream did not contain valid UTF-8"));
  }
  json manifest;
  try {
    manifest = parse_manifest_text(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("环境清单格式无效，已阻止删除：{}", json_error_text(e)));
  }
  if (manifest_text(manifest, "engine") != "llama.cpp" || manifest_text(manifest, "source") != "custom-local-import" ||
      manifest_text(manifest, "environment_id") != id) {
    return std::unexpected(std::string("该目录不是由用户自定义导入功能创建的环境，已阻止删除。"));
  }

  // The server would keep running from a folder that no longer exists.
  if (s.running_server_executable) {
    if (auto exe = s.running_server_executable()) {
      auto rel = fs::weakly_canonical(*exe, ec).lexically_relative(resolved);
      if (!ec && !rel.empty() && *rel.begin() != "..") {
        return std::unexpected(std::string("该环境正在运行模型服务，请先停止模型后再删除。"));
      }
    }
  }
  // An import still finishing in this folder holds its lock; kept through the removal, so a
  // sweep elsewhere never takes a folder whose removal is under way.
  auto lock = EnvironmentLock::acquire(resolved);
  if (!lock) return std::unexpected(lock.error());

  // Every check has passed: only now are leftovers of earlier runs touched.
  sweep_custom_leftovers(ops, root);

  // Renamed aside first: a removal cut short leaves a folder that is no longer listed and that
  // the next sweep finishes, instead of a folder without its manifest that every call refuses.
  fs::path aside = root / deleting_name(id);
  if (auto e = ops.rename(resolved, aside)) {
    return std::unexpected(fmt::format("删除自定义环境文件夹失败：{}", error_text(e)));
  }
  if (auto e = ops.remove_all(aside)) {
    return std::unexpected(fmt::format("删除自定义环境文件夹失败：{}", error_text(e)));
  }
  return {};
}

}  // namespace kembry::engines
