/*
 * Imports hand-picked llama.cpp archives into the official slot or a dedicated slot of an install
 * root. import_llama_environment checks the root, asks the dialog service for files and vets them
 * with picked_archive_names. start_install then locks and recovers the slot folder and supplies a
 * staging folder. Every archive is unpacked there, the server and its libraries are set in place,
 * and a manifest built from derive_import_variant and derive_import_version is written beside
 * them. RuntimeSwap then moves the result in and publishes the manifest pair, and the staging
 * folder is removed whatever the outcome.
 */
#include "engines/package_import.hpp"

#include <fmt/format.h>

#include "core/names.hpp"
#include "engines/archive.hpp"
#include "engines/discovery.hpp"
#include "engines/layout.hpp"
#include "engines/library.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/dialogs.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

// The texts the dedicated lists show where they know no release: the fallback cards' and the
// cached cards' (shown while the live list is still being fetched). None is a version or a
// build label, and none is ever recorded.
bool placeholder_version(std::string_view version) {
  // Trimming first makes a whitespace-only text count as a placeholder; the listed texts
  // themselves are compared exactly, untrimmed.
  return text::trim_unicode(version).empty() || version == "等待导入" || version == "正在检查版本";
}
bool placeholder_variant(std::string_view variant) {
  return text::trim_unicode(variant).empty() || variant == "手动导入环境包" || variant == "版本检查中";
}

}  // namespace

std::string derive_import_variant(const std::vector<std::string>& file_names, bool official_slot,
                                  const std::string& recommended_variant) {
  // All names are joined and lower-cased so one search finds "cuda-" in any file and any letter
  // case; only its first occurrence is examined.
  std::string joined;
  for (const auto& n : file_names) {
    if (!joined.empty()) joined += ' ';
    joined += n;
  }
  joined = ascii_lower(joined);
  if (auto at = joined.find("cuda-"); at != std::string::npos) {
    // Reads the digits and dots after "cuda-": in "llama-b1-bin-win-cuda-12.4-x64.zip" the scan
    // stops at the "-" after "12.4", giving "NVIDIA CUDA 12.4". A "cudart-" name never matches,
    // and a "cuda-" followed by neither digit nor dot falls through to the rules below.
    std::size_t end = at + 5;
    while (end < joined.size() && ((joined[end] >= '0' && joined[end] <= '9') || joined[end] == '.')) ++end;
    if (end > at + 5) return "NVIDIA CUDA " + joined.substr(at + 5, end - at - 5);
  }
  if (official_slot) return "CPU";
  if (placeholder_variant(recommended_variant)) return "CPU";
  return recommended_variant;
}

std::string derive_import_version(const std::vector<std::string>& file_names, const std::string& version) {
  // A version that sanitises to nothing (all of it outside the name characters) names no build
  // either: it is derived like a placeholder instead of being written empty.
  std::string chosen = version;
  // The search takes the first name whose first "-b" is followed by digits;
  // "llama-b4567-bin-ubuntu-x64.tar.gz" yields "b4567", while a name whose first "-b" begins
  // "-bin" gives nothing and the next name is tried.
  if (placeholder_version(version) || sanitize_version(version).empty()) {
    chosen = "manual-import";
    for (const auto& n : file_names) {
      std::string lower = ascii_lower(n);
      auto at = lower.find("-b");
      if (at == std::string::npos) continue;
      std::size_t end = at + 2;
      while (end < lower.size() && lower[end] >= '0' && lower[end] <= '9') ++end;
      if (end > at + 2) {
        chosen = "b" + lower.substr(at + 2, end - at - 2);
        break;
      }
    }
  }
  return sanitize_version(chosen);
}

std::expected<std::vector<std::string>, std::string> picked_archive_names(const std::vector<fs::path>& paths,
                                                                          const PlatformRules& rules) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    std::error_code ec;
    std::string name = p.has_filename() ? text::path_text(p.filename()) : std::string();
    // fs::status follows links, and a status error leaves a non-regular status, so an unreadable
    // path is refused like a non-archive; a path without a file name has an empty name, which no
    // extension matches. The first failing path ends the check.
    if (!fs::is_regular_file(fs::status(p, ec)) || !is_archive_name(rules, name)) {
      return std::unexpected(fmt::format("所选文件不是有效 ZIP：{}", text::path_text(p)));
    }
    if (p.has_filename()) names.push_back(name);
  }
  return names;
}

std::expected<InstallResult, std::string> import_llama_environment(Services& s, const PackageImportRequest& req) {
  const PlatformRules& rules = *s.rules;
  FileOps& ops = *s.files;
  std::string root_text(text::trim_unicode(req.install_root));
  if (root_text.empty()) return std::unexpected(std::string("尚未设置环境安装目录。"));
  fs::path root(root_text);
  if (!root.is_absolute()) return std::unexpected(std::string("环境目录必须是绝对路径。"));
  if (!s.dialogs) return std::unexpected(std::string("无法打开文件选择窗口。"));

  auto picked = s.dialogs->pick_files({.title = "选择环境 ZIP 文件（可多选基础包和 CUDA 运行库）",
                                       .filters = {{"环境 ZIP 文件", {"zip", "tar.gz"}}},
                                       .multiple = true});
  // pick_files reports three outcomes in turn: an error, no value when the user cancels, and a
  // list that may still be empty.
  if (!picked) return std::unexpected(fmt::format("无法打开文件选择窗口：{}", picked.error()));
  if (!*picked) return std::unexpected(std::string("已取消导入。"));
  if ((*picked)->empty()) return std::unexpected(std::string("没有选择环境 ZIP 文件。"));
  const std::vector<fs::path>& chosen = **picked;
  auto names = picked_archive_names(chosen, rules);
  if (!names) return std::unexpected(names.error());

  // The official id is matched in any letter case but always stored under the kOfficialFolder
  // spelling; any other id must pass validate_special_folder_name, whose result becomes the folder
  // name.
  bool official = req.environment_id.size() == kOfficialFolder.size() &&
                  ascii_iequals(req.environment_id, kOfficialFolder);
  std::string slot;
  if (official) {
    slot = std::string(kOfficialFolder);
  } else {
    auto valid = validate_special_folder_name(req.environment_id);
    if (!valid) return std::unexpected(valid.error());
    slot = *valid;
  }

  fs::path env = root / slot;
  // An empty official_refused for the official slot skips start_install's is_official_folder
  // refusal, which a dedicated id still gets. The staging name joins the prefix, the wall-clock
  // time and the process id.
  auto start = start_install(ops, env,
                             {.restore_backup = "恢复环境备份失败：{}",
                              .remove_backup = "清理旧备份失败：{}",
                              .move_runtime = "备份现有环境失败：{}",
                              .install_ready = "部署环境失败：{}"},
                             rules, fmt::format("{}{}-{}", kImportStagingPrefix, unix_timestamp_text(s.wall_clock()), s.pid),
                             {.create_folder = "创建环境目录失败：{}",
                              .sweep_staging = "{}",
                              .official_refused = official ? std::string_view() : std::string_view(kFolderNameRefused)});
  if (!start) return std::unexpected(start.error());
  RuntimeSwap& swap = start->swap;
  const fs::path staging = start->staging;
  fs::path unpacked = staging / kRuntimeFolder;
  if (auto e = ops.create_directories(unpacked)) return std::unexpected(error_text(e));

  auto deploy = [&]() -> std::expected<InstallResult, std::string> {
    // Archives are extracted in picked order into the same folder, so a base package and a CUDA
    // runtime package merge; the first failure ends the import.
    for (const auto& archive : chosen) {
      if (auto r = extract_archive(archive, unpacked); !r) return std::unexpected(r.error());
    }
    auto server = find_llama_server(unpacked, rules);
    if (!server) {
      return std::unexpected(std::string(
          "所选 ZIP 解压后没有找到 llama-server.exe。请同时选择 Windows x64 主程序 ZIP 和所需的 CUDA 运行库 ZIP。"));
    }
    if (!server->has_parent_path()) return std::unexpected(std::string("无法确定 llama-server.exe 所在目录。"));
    ensure_executable(*server);
    std::uint64_t dll_count = 0;
    // dll_count comes back from copy_runtime_dlls and is stored as the manifest's
    // runtime_dll_count.
    if (auto r = copy_runtime_dlls(unpacked, server->parent_path(), dll_count, "复制 CUDA DLL 失败：{}", rules); !r) {
      return std::unexpected(r.error());
    }
    // The manifest travels inside the new runtime; its executable is where the server will be.
    fs::path executable = swap.in_runtime(unpacked, *server);

    std::string variant = derive_import_variant(*names, official, req.recommended_variant);
    std::string version = derive_import_version(*names, req.version);
    json assets = json::array();
    for (const auto& n : *names) assets.push_back(json_string_value(n));
    json manifest = json::object();
    manifest["architecture"] = json_string_value("x64");
    manifest["asset"] = json_string_value(names->empty() ? "" : names->front());
    manifest["assets"] = assets;
    manifest["engine"] = json_string_value(kEngineName);
    manifest["environment_id"] = json_string_value(slot);
    manifest["executable"] = json_string_value(text::path_text(executable));
    manifest["installed_at"] = json_string_value(unix_timestamp_text(s.wall_clock()));
    manifest["name"] = json_string_value(req.environment_name);
    manifest["runtime_dll_count"] = dll_count;
    manifest["source"] = json_string_value("local-import");
    manifest["variant"] = json_string_value(variant);
    manifest["version"] = json_string_value(version);
    auto manifest_failure = [](const ManifestWriteError& w) {
      if (w.step == ManifestWriteError::Step::manifest) return manifest_save_error(w.error);
      return error_text(w.error);
    };
    // The pair is written into the staged folder first so the runtime arrives described in one
    // rename; the server is looked for again after the swap, and only then is the folder's copy
    // published. Manifest-step failures go through manifest_save_error, others through error_text.
    if (auto w = swap.describe(unpacked, manifest, version); !w) return std::unexpected(manifest_failure(w.error()));
    if (auto r = swap.swap_in(unpacked); !r) return std::unexpected(r.error());
    if (!find_llama_server(swap.runtime(), rules)) return std::unexpected(std::string("部署后未找到 llama-server.exe"));
    if (auto w = swap.publish(); !w) return std::unexpected(manifest_failure(w.error()));
    return InstallResult{text::path_text(env), version, text::path_text(executable)};
  };

  auto result = deploy();
  (void)ops.remove_all(staging);
  swap.finish(result.has_value());
  return result;
}

}  // namespace kembry::engines
