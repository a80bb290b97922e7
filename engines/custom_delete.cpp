#include "engines/custom_delete.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "engines/layout.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

bool valid_custom_id(std::string_view id) {
  if (id.size() <= kCustomPrefix.size() || !id.starts_with(kCustomPrefix)) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_real_folder(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> delete_custom_llama_environment(Services& s, std::string_view root_arg,
                                                                 std::string_view id_arg) {
  FileOps& ops = *s.files;
  std::string id(text::trim_unicode(id_arg));
  if (!valid_custom_id(id)) return std::unexpected(std::string("自定义环境 ID 无效，已阻止删除。"));
  fs::path root_given{std::string(text::trim_unicode(root_arg))};
  if (!root_given.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  std::error_code ec;
  fs::path root = fs::canonical(root_given, ec);
  if (ec) return std::unexpected(fmt::format("环境存储目录不可用：{}", error_text(ec)));
  if (!fs::is_directory(root, ec)) return std::unexpected(std::string("环境存储路径不是目录。"));

  // Finish deletions that an earlier call started; only real folders of the reserved name.
  bool finished_own = false;
  std::vector<fs::path> aside;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kDeletingPrefix) && is_real_folder(it->path())) {
      aside.push_back(it->path());
    }
  }
  fs::path own_aside = root / (std::string(kDeletingPrefix) + id);
  for (const auto& p : aside) {
    auto e = ops.remove_all(p);
    if (p == own_aside) {
      if (e) return std::unexpected(fmt::format("删除自定义环境文件夹失败：{}", error_text(e)));
      finished_own = true;
    }
  }

  fs::path target = root / id;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && finished_own) return {};
    return std::unexpected(fmt::format("找不到要删除的自定义环境：{}", error_text(err)));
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

  // Renamed aside first: a removal cut short leaves a folder the next call can finish, instead
  // of a folder without its manifest that every later call refuses.
  if (auto e = ops.rename(resolved, own_aside)) {
    return std::unexpected(fmt::format("删除自定义环境文件夹失败：{}", error_text(e)));
  }
  if (auto e = ops.remove_all(own_aside)) {
    return std::unexpected(fmt::format("删除自定义环境文件夹失败：{}", error_text(e)));
  }
  return {};
}

}  // namespace kembry::engines
