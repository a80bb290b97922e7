/*
 * Imports the user's chosen archives as a new custom llama.cpp environment. The name, description
 * and root are checked and the files are picked before any folder is touched. Leftovers are then
 * swept, and a fresh folder is made under a prefix plus the wall-clock nanoseconds and locked. The
 * deploy lambda unpacks every archive into a staging runtime folder while sending throttled
 * progress events, then finds the server, puts the libraries beside it, renames the runtime into
 * place and writes the manifest pair. Staging is always removed afterwards, and a failed deploy
 * removes the whole folder while the lock is still held.
 */
#include "engines/custom_import.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/names.hpp"
#include "engines/archive.hpp"
#include "engines/discovery.hpp"
#include "engines/layout.hpp"
#include "engines/leftovers.hpp"
#include "engines/runtime_swap.hpp"
#include "engines/package_import.hpp"
#include "platform/dialogs.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "中文" (6 bytes) counts 2.
// The 60 and 240 limits are therefore in characters, not bytes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Used as the folder id suffix; a clock before the epoch yields "0" rather than a minus sign in
// the name.
std::string nanoseconds_text(system_clock::time_point now) {
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// Minimum gap between extraction progress events, so a fast unpack does not flood the event
// channel.
constexpr milliseconds kEventInterval{150};

}  // namespace

std::expected<InstallResult, std::string> import_custom_llama_environment(Services& s, const CustomImportRequest& req) {
  const PlatformRules& rules = *s.rules;
  FileOps& ops = *s.files;
  std::string name(text::trim_unicode(req.environment_name));
  if (name.empty()) return std::unexpected(std::string("请填写专属环境名称。"));
  if (code_points(name) > 60) return std::unexpected(std::string("环境名称不能超过 60 个字符。"));
  if (code_points(req.description) > 240) return std::unexpected(std::string("环境简介不能超过 240 个字符。"));
  std::string root_text(text::trim_unicode(req.install_root));
  if (root_text.empty()) return std::unexpected(std::string("尚未设置环境安装目录。"));
  if (!s.dialogs) return std::unexpected(std::string("无法打开文件选择窗口。"));

  auto picked = s.dialogs->pick_files({.title = "选择专属 llama.cpp 环境 ZIP 文件（可多选基础包和 CUDA 运行库）",
                                       .filters = {{"ZIP 压缩包", {"zip", "tar.gz"}}},
                                       .multiple = true});
  if (!picked) return std::unexpected(fmt::format("无法打开文件选择窗口：{}", picked.error()));
  // The pick result has three layers: an error, a cancel (no value), or a possibly empty list;
  // each gets its own message.
  if (!*picked) return std::unexpected(std::string("已取消导入。"));
  if ((*picked)->empty()) return std::unexpected(std::string("没有选择 ZIP 文件。"));
  const std::vector<fs::path>& chosen = **picked;
  // Archive names are derived and validated here, before the root is created, so a bad selection
  // leaves the disk untouched.
  auto names = picked_archive_names(chosen, rules);
  if (!names) return std::unexpected(names.error());

  fs::path root(root_text);
  if (!root.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  if (auto e = ops.create_directories(root)) return std::unexpected(fmt::format("创建环境目录失败：{}", error_text(e)));
  // Imports and deletions whose process ended leave folders no listing shows.
  sweep_custom_leftovers(ops, root);
  // Two imports in the same nanosecond would produce the same id; the mkdir below then fails with
  // EEXIST instead of sharing a folder.
  std::string id = std::string(kCustomPrefix) + nanoseconds_text(s.wall_clock());
  fs::path env = root / id;
  // mkdir, not create_directories: an existing folder of that name must fail, never be reused.
  if (::mkdir(env.c_str(), 0755) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string("自定义环境目录已存在，请重试。"));
    return std::unexpected(fmt::format("创建专属环境目录失败：{}", error_text(errno)));
  }
  // Held for the whole import: a sweep or a deletion elsewhere leaves this folder alone.
  auto lock = EnvironmentLock::acquire(env);
  // The folder was just made by this call, so it is removed again when the lock cannot be taken.
  if (!lock) {
    (void)ops.remove_all(env);
    return std::unexpected(lock.error());
  }
  fs::path staging = env / kCustomStagingFolder;
  fs::path unpacked = staging / kRuntimeFolder;
  if (auto e = ops.create_directories(unpacked)) {
    return std::unexpected(fmt::format("创建临时部署目录失败：{}", error_text(e)));
  }

  // Captures by reference; every error it returns leads to removal of the whole environment folder
  // after it runs.
  auto deploy = [&]() -> std::expected<InstallResult, std::string> {
    std::uint64_t total = 0;
    for (const auto& archive : chosen) {
      auto size = archive_uncompressed_size(archive);
      if (!size) return std::unexpected(size.error());
      // Saturating add: a sum that would pass UINT64_MAX stays at UINT64_MAX rather than wrapping
      // to a small total.
      total = *size > UINT64_MAX - total ? UINT64_MAX : total + *size;
    }
    if (total == 0) return std::unexpected(std::string("压缩包中没有可部署的文件。"));

    // One start time for all archives, so the reported speed covers the whole pass rather than the
    // current file.
    auto pass_start = s.steady_clock();
    std::uint64_t done = 0;
    for (const auto& archive : chosen) {
      std::string file_name = archive.has_filename() ? text::path_text(archive.filename()) : std::string();
      auto last_event = s.steady_clock();
      ExtractOptions options;
      options.messages.write = "写入解压文件失败：{}";
      // Receives increments, not running totals, and adds them to `done` with the same saturation.
      // `last_event` restarts for each archive, so the first event of a file comes 150 ms after
      // its extraction begins.
      options.on_bytes = [&](std::uint64_t bytes) {
        done = bytes > UINT64_MAX - done ? UINT64_MAX : done + bytes;
        auto now = s.steady_clock();
        if (now - last_event < kEventInterval) return;
        last_event = now;
        double seconds = duration<double>(now - pass_start).count();
        emit_download_progress(s.events, kCustomImportEvent,
                               {running_percent(done, total), done, total, bytes_per_second(done, seconds),
                                fmt::format("正在解压：{}", file_name)});
      };
      if (auto r = extract_archive(archive, unpacked, options); !r) return std::unexpected(r.error());
    }

    auto server = find_llama_server(unpacked, rules);
    if (!server) {
      return std::unexpected(std::string(
          "压缩包解压后没有找到 llama-server.exe。请确认这是 Windows x64 llama.cpp 构建包；如果 CUDA "
          "运行库单独打包，请同时选择对应 ZIP。"));
    }
    if (!server->has_parent_path()) return std::unexpected(std::string("无法确定 llama-server.exe 所在目录。"));
    ensure_executable(*server);
    std::uint64_t dll_count = 0;
    // `dll_count` counts each library met, including one already beside the server, and is written
    // to the manifest.
    if (auto r = copy_runtime_dlls(unpacked, server->parent_path(), dll_count, "复制运行库 DLL 失败：{}", rules); !r) {
      return std::unexpected(r.error());
    }
    fs::path runtime = env / kRuntimeFolder;
    // After the rename the earlier server path points into staging, so the server is searched
    // again under the final runtime folder.
    if (auto e = ops.rename(unpacked, runtime)) return std::unexpected(fmt::format("部署运行文件失败：{}", error_text(e)));
    auto executable = find_llama_server(runtime, rules);
    if (!executable) return std::unexpected(std::string("部署完成后未找到 llama-server.exe"));

    json assets = json::array();
    for (const auto& n : *names) assets.push_back(json_string_value(n));
    json manifest = json::object();
    manifest["architecture"] = json_string_value("x64");
    // The first picked name, or an empty text when there are no names.
    manifest["asset"] = json_string_value(names->empty() ? "" : names->front());
    manifest["assets"] = assets;
    manifest["description"] = json_string_value(text::trim_unicode(req.description));
    manifest["engine"] = json_string_value(kEngineName);
    manifest["environment_id"] = json_string_value(id);
    manifest["executable"] = json_string_value(text::path_text(*executable));
    manifest["installed_at"] = json_string_value(unix_timestamp_text(s.wall_clock()));
    manifest["name"] = json_string_value(name);
    manifest["runtime_dll_count"] = dll_count;
    manifest["source"] = json_string_value("custom-local-import");
    manifest["variant"] = json_string_value("用户自定义");
    manifest["version"] = json_string_value("自定义导入");
    // A failure in the manifest step gets its own message; a failure in the other write of the
    // pair gets the version-info message.
    if (auto w = write_manifest_pair(ops, env, manifest, "自定义导入"); !w) {
      if (w.error().step == ManifestWriteError::Step::manifest) return std::unexpected(manifest_save_error(w.error().error));
      return std::unexpected(fmt::format("保存环境版本信息失败：{}", error_text(w.error().error)));
    }
    emit_download_progress(s.events, kCustomImportEvent, {100, total, total, 0, "部署完成"});
    return InstallResult{text::path_text(env), "自定义导入", text::path_text(*executable)};
  };

  // Staging is removed whatever the outcome; a successful deploy has already renamed its runtime
  // out of it.
  auto result = deploy();
  (void)ops.remove_all(staging);
  if (!result) (void)ops.remove_all(env);
  return result;
}

}  // namespace kembry::engines
