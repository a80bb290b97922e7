/*
 * Installs a dedicated llama.cpp environment from assets of one GitHub release, and parses the
 * assets argument that names them. The request is checked first (GitHub addresses, absolute root,
 * folder id, version, archive names), then start_install makes and locks the environment folder,
 * running the release lookup under the lock. Each asset is downloaded into staging and extracted
 * into one unpacked tree, which must hold a regular llama-server file. RuntimeSwap writes the
 * manifest into that tree, swaps it in and publishes it; staging is then removed and the swap
 * committed or rolled back by the outcome.
 */
#include "engines/special_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/names.hpp"
#include "engines/archive.hpp"
#include "engines/discovery.hpp"
#include "engines/github.hpp"
#include "engines/layout.hpp"
#include "engines/library.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only ASCII letters, digits, '.', '-' and '_' pass, and empty, '.' and '..' are refused, so root
// / id always names one child folder of the root.
bool valid_dedicated_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  // Besides the official folder, the names other parts of the root live under.
  return !is_reserved_folder_name(id);
}

// Sizes may arrive as signed or unsigned JSON integers; a non-negative signed value is accepted
// (1024 stored as int64 gives 1024), while -1 or 1.5 give nothing.
std::optional<std::uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Each item is either an object carrying all four keys or a four-element array in name, url, size,
// role order; any other shape, a non-string field or a negative or non-integer size fails the
// whole list.
std::expected<std::vector<SpecialInstallAsset>, std::string> read_install_assets(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type, expected a sequence"));
  std::vector<SpecialInstallAsset> out;
  for (const auto& item : value) {
    SpecialInstallAsset a;
    json name, url, size, role;
    if (item.is_object()) {
      for (const char* key : {"name", "url", "size_bytes", "role"}) {
        if (!item.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
      }
      name = item["name"], url = item["url"], size = item["size_bytes"], role = item["role"];
    } else if (item.is_array() && item.size() == 4) {
      name = item[0], url = item[1], size = item[2], role = item[3];
    } else {
      return std::unexpected(std::string("invalid type, expected struct SpecialInstallAsset"));
    }
    auto bytes = unsigned_value(size);
    if (!name.is_string() || !url.is_string() || !role.is_string() || !bytes) {
      return std::unexpected(std::string("invalid value, expected struct SpecialInstallAsset"));
    }
    out.push_back({name.get<std::string>(), url.get<std::string>(), *bytes, role.get<std::string>()});
  }
  return out;
}

std::expected<InstallResult, std::string> install_special_llama_cpp(Services& s, const SpecialInstallRequest& req) {
  const PlatformRules& rules = *s.rules;
  FileOps& ops = *s.files;
  const std::string& web = s.endpoints.github_web_origin;

  if (!is_github_address(req.source_url, web) || req.assets.empty()) {
    return std::unexpected(std::string("专属环境来源或下载附件无效。"));
  }
  std::string root_text(text::trim_unicode(req.install_root));
  if (root_text.empty()) return std::unexpected(std::string("尚未设置环境安装目录。"));
  fs::path root(root_text);
  if (!root.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  if (!valid_dedicated_id(req.environment_id)) return std::unexpected(std::string("专属环境 ID 无效或与官方环境冲突。"));
  // The sanitised version names the staging folder, while the release lookup below uses the raw
  // req.version as the tag.
  std::string version = sanitize_version(req.version);
  if (version.empty()) return std::unexpected(std::string("Release 版本号无效。"));
  for (const auto& a : req.assets) {
    if (!is_github_address(a.url, web) || !is_archive_name(rules, a.name)) {
      return std::unexpected(fmt::format("附件 {} 不是受信任的 GitHub ZIP。", a.name));
    }
  }
  // The assets are looked up in the release named below; an address that names no repository
  // cannot name one.
  auto repo = parse_release_url(req.source_url, web);
  if (!repo) return std::unexpected(std::string("专属环境来源或下载附件无效。"));
  fs::path env = root / req.environment_id;
  // The assets must belong to the release they are installed as. Looked up under the lock and
  // before any leftover is touched.
  auto client = environment_http_client(s, 1800s);
  if (!client) return std::unexpected(client.error());
  auto check_release = [&]() -> std::expected<void, std::string> {
    auto release = fetch_json(*client, release_by_tag_url(s.endpoints.github_api_origin, repo->owner, repo->repository, req.version),
                              {"读取专属环境 Release 附件列表失败：{}", "GitHub 不存在该 Release 或无法读取附件：{}",
                               "解析该版本附件列表失败：{}"});
    if (!release) return std::unexpected(release.error());
    // A reply without an assets array counts as an empty list, so every requested asset is then
    // reported missing.
    const json* listed = release->is_object() && release->contains("assets") && (*release)["assets"].is_array()
                             ? &(*release)["assets"]
                             : nullptr;
    for (const auto& a : req.assets) {
      bool found = false;
      // A requested asset matches when a listed one has the same name ignoring ASCII case and
      // exactly the same browser_download_url.
      for (const auto& r : listed ? *listed : json::array()) {
        found = found || (r.is_object() && r.value("name", json()).is_string() &&
                          ascii_iequals(r["name"].get<std::string>(), a.name) &&
                          r.value("browser_download_url", json()) == json(a.url));
      }
      if (!found) return std::unexpected(fmt::format("附件 {} 不在该 Release 中，已停止下载以避免版本错配。", a.name));
    }
    return {};
  };
  auto start = start_install(ops, env,
                             {.restore_backup = "恢复专属环境备份失败：{}",
                              .remove_backup = "清理旧备份失败：{}",
                              .move_runtime = "备份现有专属环境失败：{}",
                              .install_ready = "部署专属环境失败：{}"},
                             rules, fmt::format("{}{}-{}", kStagingPrefix, version, s.pid),
                             {.create_folder = "创建专属环境目录失败：{}",
                              .sweep_staging = "清理临时目录失败：{}",
                              .official_refused = "专属环境 ID 无效或与官方环境冲突。"},
                             check_release);
  if (!start) return std::unexpected(start.error());
  RuntimeSwap& swap = start->swap;
  const fs::path staging = start->staging;
  // Archives land in downloads and their contents in a folder inside staging named like the
  // runtime; that folder is what swap_in later renames into place.
  fs::path downloads = staging / "downloads", unpacked = staging / kRuntimeFolder;
  for (const auto& dir : {downloads, unpacked}) {
    if (auto e = ops.create_directories(dir)) return std::unexpected(error_text(e));
  }

  auto install = [&]() -> std::expected<InstallResult, std::string> {
    std::uint64_t total = 0, offset = 0;
    // The total saturates at UINT64_MAX instead of wrapping, so huge declared sizes cannot produce
    // a small total for the progress events.
    for (const auto& a : req.assets) total = a.size_bytes > UINT64_MAX - total ? UINT64_MAX : total + a.size_bytes;
    for (std::size_t i = 0; i < req.assets.size(); ++i) {
      const auto& a = req.assets[i];
      fs::path dest = downloads / fmt::format("asset-{}{}", i, archive_extension(rules, a.name));
      // offset and total make progress cumulative across assets; offset grows by the bytes each
      // download reports.
      auto bytes = download_release_asset(s, *client, a.url, dest, offset, total,
                                          fmt::format("{}（{}）", req.environment_name, a.role), kSpecialInstallEvent);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto r = extract_archive(dest, unpacked); !r) return std::unexpected(r.error());
      offset += *bytes;
    }
    auto server = find_llama_server(unpacked, rules);
    if (!server) {
      return std::unexpected(std::string(
          "专属环境附件解压完成，但没有找到 llama-server.exe。请确认 Release 中提供了完整的 Windows x64 基础包。"));
    }
    struct stat st;
    // lstat rather than stat, so a symlink named like the server is refused instead of followed.
    if (::lstat(server->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(std::string("专属环境 llama-server.exe 验证失败。"));
    }
    ensure_executable(*server);
    // The manifest travels inside the new runtime; its executable is where the server will be.
    fs::path executable = swap.in_runtime(unpacked, *server);

    json assets = json::array();
    for (const auto& a : req.assets) {
      assets.push_back({{"name", a.name}, {"role", a.role}, {"size_bytes", a.size_bytes}, {"url", a.url}});
    }
    json manifest = json::object();
    manifest["architecture"] = json_string_value("x64");
    manifest["asset"] = json_string_value(req.assets.front().name);
    manifest["assets"] = assets;
    manifest["engine"] = json_string_value(kEngineName);
    manifest["environment_id"] = json_string_value(req.environment_id);
    manifest["executable"] = json_string_value(text::path_text(executable));
    manifest["installed_at"] = json_string_value(unix_timestamp_text(s.wall_clock()));
    manifest["name"] = json_string_value(req.environment_name);
    manifest["source"] = json_string_value(req.source_url);
    manifest["variant"] = json_string_value(req.recommended_variant);
    manifest["version"] = json_string_value(version);
    // Only a failure writing the manifest itself gets the manifest prefix; other steps report the
    // bare error text.
    auto manifest_failure = [](const ManifestWriteError& w) {
      if (w.step == ManifestWriteError::Step::manifest) return fmt::format("保存专属环境清单失败：{}", error_text(w.error));
      return error_text(w.error);
    };
    // describe runs before swap_in so the build and its description arrive in one rename, and the
    // server is looked up again in the live runtime before publish shows the new pair to readers.
    if (auto w = swap.describe(unpacked, manifest, version); !w) return std::unexpected(manifest_failure(w.error()));
    if (auto r = swap.swap_in(unpacked); !r) return std::unexpected(r.error());
    if (!find_llama_server(swap.runtime(), rules)) return std::unexpected(std::string("部署后未找到 llama-server.exe。"));
    if (auto w = swap.publish(); !w) return std::unexpected(manifest_failure(w.error()));
    emit_download_progress(s.events, kSpecialInstallEvent,
                           {100, offset, total, 0, fmt::format("{} 安装完成", req.environment_name)});
    return InstallResult{text::path_text(env), version, text::path_text(executable)};
  };

  auto result = install();
  (void)ops.remove_all(staging);
  swap.finish(result.has_value());
  return result;
}

}  // namespace kembry::engines
