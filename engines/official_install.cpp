/*
 * Installs the official llama.cpp build into the official folder under an install root, and builds
 * the release recommendation shown beforehand. install_llama_cpp checks the request and starts a
 * guarded install that also confirms the chosen asset against the tagged release. It then
 * downloads and unpacks the main archive and any CUDA companion in a per-process staging folder.
 * The unpacked build is renamed to runtime-ready, given its manifest and version, swapped in as
 * the runtime, checked for the server and published. Afterwards the staging folder is removed and
 * the swap is told whether every step succeeded.
 */
#include "engines/official_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/names.hpp"
#include "engines/archive.hpp"
#include "engines/discovery.hpp"
#include "engines/github.hpp"
#include "engines/layout.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns a pointer into the release, valid only while that JSON lives. The first object element
// of "assets" that the predicate accepts wins; a missing or non-array list gives null.
const json* find_asset(const json& release, const std::function<bool(const json&)>& match) {
  auto it = release.find("assets");
  if (it == release.end() || !it->is_array()) return nullptr;
  for (const auto& a : *it) {
    if (a.is_object() && match(a)) return &a;
  }
  return nullptr;
}

// Gives the empty text when the member is missing or not a string, so a name compare against it
// simply fails.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<LlamaReleaseRecommendation, std::string> get_llama_cpp_release(Services& s) {
  auto client = environment_http_client(s, 45s);
  if (!client) return std::unexpected(client.error());
  // Only the first page of up to 100 releases is read, and the recommendation searches only those.
  auto releases = fetch_json(*client, s.endpoints.github_api_origin + "/repos/ggml-org/llama.cpp/releases?per_page=100&page=1",
                             {"连接 GitHub Release 列表失败：{}", "获取 GitHub Release 列表失败：{}",
                              "解析 GitHub Release 列表失败：{}"});
  if (!releases) return std::unexpected(releases.error());
  if (!releases->is_array()) {
    return std::unexpected(fmt::format("解析 GitHub Release 列表失败：invalid type: {}, expected a sequence",
                                       releases->type_name()));
  }
  if (releases->empty()) return std::unexpected(std::string("GitHub 没有返回任何 llama.cpp Release。"));
  GpuFacts facts;
  // The AMD probe runs only when no NVIDIA GPU was detected. A probe that Services does not
  // provide is skipped, leaving GpuFacts at its defaults.
  if (s.nvidia_probe) facts.nvidia = s.nvidia_probe();
  if (!facts.nvidia.detected && s.amd_probe) facts.amd_line = s.amd_probe();
  return recommend_official_release(*releases, *s.rules, facts, s.endpoints.github_web_origin);
}

std::expected<InstallResult, std::string> install_llama_cpp(Services& s, const OfficialInstallRequest& req) {
  const PlatformRules& rules = *s.rules;
  FileOps& ops = *s.files;
  const std::string& web = s.endpoints.github_web_origin;

  // The checks that need no network come first: the URL must lie under the web origin, the name
  // must be an archive starting with "llama-" (compared lowercased), the sanitized version must be
  // non-empty and the root must be absolute.
  if (!is_github_address(req.asset_url, web)) return std::unexpected(std::string("主程序下载地址不是受信任的 GitHub HTTPS 地址。"));
  std::string lower_name = ascii_lower(req.asset_name);
  if (!is_archive_name(rules, req.asset_name) || !lower_name.starts_with("llama-")) {
    return std::unexpected(std::string("主程序附件名称不符合 llama.cpp 官方 Windows ZIP 命名规则。"));
  }
  std::string version = sanitize_version(req.version);
  if (version.empty()) return std::unexpected(std::string("Release 版本号无效。"));
  fs::path root{std::string(text::trim_unicode(req.install_root))};
  // A relative root would install below whatever folder the process happens to run in.
  if (!root.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  fs::path env = root / kOfficialFolder;
  // The chosen asset must belong to the release it is installed as. Looked up under the lock
  // (a second install asks nothing) and before any leftover is touched.
  std::uint64_t main_size = 0;
  // The build derived from the asset name decides whether a CUDA companion archive must also be
  // found in the release.
  OfficialBuild build = official_build_of(rules, req.asset_name);
  std::string companion_url, companion_name;
  std::uint64_t companion_size = 0;
  auto client = environment_http_client(s, 1800s);
  if (!client) return std::unexpected(client.error());
  // Fills main_size and the companion fields through its reference captures; they keep their zero
  // or empty values until this check has run and succeeded. The main asset must match both the
  // name, case-insensitively, and the exact download URL. A required companion must exist and have
  // a download URL under the web origin.
  auto check_release = [&]() -> std::expected<void, std::string> {
    auto release = fetch_json(*client, release_by_tag_url(s.endpoints.github_api_origin, "ggml-org", "llama.cpp", req.version),
                              {"读取该版本的官方附件列表失败：{}", "GitHub 不存在该 Release 或无法读取附件：{}",
                               "解析该版本附件列表失败：{}"});
    if (!release) return std::unexpected(release.error());
    const json* main_asset = release->is_object() ? find_asset(*release, [&](const json& a) {
      return ascii_iequals(text_member(a, "name"), req.asset_name) && a.contains("browser_download_url") &&
             a["browser_download_url"].is_string() && a["browser_download_url"].get<std::string>() == req.asset_url;
    }) : nullptr;
    if (!main_asset) return std::unexpected(std::string("所选主程序附件不在该 Release 中，已停止下载以避免版本错配。"));
    main_size = asset_size(*main_asset);
    if (!build.companion.empty()) {
      const json* companion = find_asset(*release, [&](const json& a) {
        return ascii_iequals(text_member(a, "name"), build.companion);
      });
      if (!companion) return std::unexpected(fmt::format("该 CUDA 构建缺少配套运行库 {}，已停止安装。", build.companion));
      if (!is_github_download(companion->value("browser_download_url", json()), web)) {
        return std::unexpected(std::string("CUDA 运行库没有有效下载地址。"));
      }
      companion_url = (*companion)["browser_download_url"].get<std::string>();
      companion_name = text_member(*companion, "name");
      companion_size = asset_size(*companion);
    }
    return {};
  };
  // The staging folder name joins the staging prefix, the sanitized version and this process's id,
  // so two processes never build the same name.
  auto start = start_install(ops, env,
                             {.restore_backup = "恢复上次更新备份失败：{}",
                              .remove_backup = "清理旧备份失败：{}",
                              .move_runtime = "备份当前 runtime 失败：{}",
                              .install_ready = "切换 runtime 目录失败：{}"},
                             rules, fmt::format("{}{}-{}", kStagingPrefix, version, s.pid),
                             {.create_folder = "创建环境目录失败：{}", .sweep_staging = "清理上次未完成的临时目录失败：{}"},
                             check_release);
  if (!start) return std::unexpected(start.error());
  RuntimeSwap& swap = start->swap;
  const fs::path staging = start->staging;
  fs::path downloads = staging / "downloads", main = staging / "main", cuda_runtime = staging / "runtime",
           ready = staging / "runtime-ready";
  for (const auto& dir : {downloads, main}) {
    if (auto e = ops.create_directories(dir)) return std::unexpected(error_text(e));
  }

  auto install = [&]() -> std::expected<InstallResult, std::string> {
    // Sizes come from the release listing and are zero when absent, so total only drives progress.
    // Example: a 30 MB main archive and a 400 MB companion give a total of 430 MB, and the
    // companion's progress starts from the bytes returned for the main download.
    std::uint64_t total = main_size + companion_size;

    fs::path main_archive = downloads / ("llama-main" + archive_extension(rules, req.asset_name));
    auto main_bytes = download_release_asset(s, *client, req.asset_url, main_archive, 0, total, "llama.cpp 主程序",
                                             kLlamaInstallEvent);
    if (!main_bytes) return std::unexpected(main_bytes.error());
    if (auto r = extract_archive(main_archive, main); !r) return std::unexpected(r.error());
    std::uint64_t downloaded = *main_bytes;
    if (!companion_url.empty()) {
      fs::path cudart = downloads / ("llama-cudart" + archive_extension(rules, companion_name));
      auto bytes = download_release_asset(s, *client, companion_url, cudart, downloaded, total, "CUDA 运行库 DLL",
                                          kLlamaInstallEvent);
      if (!bytes) return std::unexpected(bytes.error());
      downloaded += *bytes;
      if (auto e = ops.create_directories(cuda_runtime)) return std::unexpected(error_text(e));
      if (auto r = extract_archive(cudart, cuda_runtime); !r) return std::unexpected(r.error());
    }
    auto server = find_llama_server(main, rules);
    if (!server) return std::unexpected(std::string("主程序 ZIP 解压完成，但没有找到 llama-server.exe。"));
    ensure_executable(*server);
    std::uint64_t dll_count = 0;
    std::error_code ec;
    if (fs::is_directory(cuda_runtime, ec)) {
      // The CUDA DLLs are copied into the server's own folder so they sit beside the executable;
      // the count returned is recorded in the manifest.
      auto copied = copy_cuda_dlls(cuda_runtime, server->parent_path(), rules);
      if (!copied) return std::unexpected(copied.error());
      dll_count = *copied;
    }
    // Renaming main to runtime-ready and searching again confirms that the server is still present
    // after the move and is a regular file before any swap starts.
    if (auto e = ops.rename(main, ready)) return std::unexpected(fmt::format("准备运行环境失败：{}", error_text(e)));
    auto staged = find_llama_server(ready, rules);
    if (!staged) return std::unexpected(std::string("安装目录中未找到 llama-server.exe。"));
    if (!fs::is_regular_file(*staged, ec)) return std::unexpected(std::string("llama-server.exe 验证失败。"));

    // The manifest travels inside the new runtime; its executable is where the server will be.
    fs::path executable = swap.in_runtime(ready, *staged);
    json manifest = json::object();
    manifest["engine"] = json_string_value(kEngineName);
    manifest["version"] = json_string_value(version);
    manifest["variant"] = json_string_value(build.variant);
    manifest["architecture"] = json_string_value("x64");
    manifest["asset"] = json_string_value(req.asset_name);
    manifest["runtime_asset"] = json_string_value(companion_name);
    manifest["runtime_dll_count"] = dll_count;
    manifest["executable"] = json_string_value(text::path_text(executable));
    manifest["installed_at"] = json_string_value(unix_timestamp_text(s.wall_clock()));
    manifest["source"] = json_string_value(web + "/ggml-org/llama.cpp");
    auto manifest_failure = [](const ManifestWriteError& w) {
      if (w.step == ManifestWriteError::Step::manifest) return manifest_save_error(w.error);
      return fmt::format("保存版本号失败：{}", error_text(w.error));
    };
    // Order matters: the manifest pair is written into runtime-ready first, then the folder is
    // swapped in, the new runtime is checked for the server, and only then is the pair published.
    if (auto w = swap.describe(ready, manifest, version); !w) return std::unexpected(manifest_failure(w.error()));
    if (auto r = swap.swap_in(ready); !r) return std::unexpected(r.error());
    if (!find_llama_server(swap.runtime(), rules)) return std::unexpected(std::string("新 runtime 中未找到 llama-server.exe。"));
    if (auto w = swap.publish(); !w) return std::unexpected(manifest_failure(w.error()));
    emit_install_step(s.events, downloaded, total, "llama.cpp 环境安装完成");
    emit_download_progress(s.events, kLlamaInstallEvent, {100, downloaded, total, 0, "安装完成"});
    return InstallResult{text::path_text(env), version, text::path_text(executable)};
  };

  // Staging is removed whatever the outcome, and a failure to remove it is ignored; finish then
  // receives whether the whole install succeeded.
  auto result = install();
  (void)ops.remove_all(staging);
  swap.finish(result.has_value());
  return result;
}

}  // namespace kembry::engines
