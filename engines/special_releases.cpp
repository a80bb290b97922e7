/*
 * Serialises release cards to JSON and holds the rules that pick a dedicated build: CUDA versions
 * read from asset names, the driver floor per CUDA major, release-address parsing and the choice
 * of assets from a GitHub releases list. choose_special_release walks releases in order and
 * returns the first with a base or usable CUDA package whose picked downloads all pass the GitHub
 * check; chosen_item and fallback_item turn a library entry plus that choice, or a fallback kind,
 * into a card.
 */
#include "engines/special_releases.hpp"

#include <charconv>
#include <fmt/format.h>

#include "engines/official_release.hpp"
#include "platform/url.hpp"

namespace kembry::engines {
namespace {

// The pointer refers into the asset JSON and is valid only while it lives; a non-object or a
// missing or non-string name gives null.
const std::string* asset_name(const json& asset) {
  if (!asset.is_object()) return nullptr;
  auto it = asset.find("name");
  return it != asset.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The whole input must be decimal digits fitting 32 bits, e.g. "12" gives 12, while "", "12a" or
// "99999999999" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Reads name and browser_download_url as strings; every call below comes after a name match and a
// GitHub check of the same asset's download URL.
SpecialInstallAsset make_asset(const json& asset, std::string role) {
  return {asset["name"].get<std::string>(), asset["browser_download_url"].get<std::string>(), asset_size(asset),
          std::move(role)};
}

}  // namespace

ordered_json to_json(const SpecialInstallAsset& a) {
  ordered_json j;
  j["name"] = a.name;
  j["url"] = a.url;
  j["size_bytes"] = a.size_bytes;
  j["role"] = a.role;
  return j;
}

ordered_json to_json(const SpecialRelease& r) {
  ordered_json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["tag"] = r.tag;
  j["html_url"] = r.html_url;
  j["recommended_variant"] = r.recommended_variant;
  j["hardware_summary"] = r.hardware_summary;
  j["size_bytes"] = r.size_bytes;
  ordered_json assets = ordered_json::array();
  for (const auto& a : r.assets) assets.push_back(to_json(a));
  j["assets"] = std::move(assets);
  j["cloud_download_url"] = r.cloud_download_url;
  return j;
}

ordered_json to_json(const std::vector<SpecialRelease>& items) {
  ordered_json a = ordered_json::array();
  for (const auto& r : items) a.push_back(to_json(r));
  return a;
}

std::string CudaVersion::text() const { return fmt::format("{}.{}", major, minor); }

// Reads the digits and dots after the first "cuda-" in any case, e.g. "x-cuda-12.4-x64.zip" gives
// 12.4, "cuda-13" gives 13.0, "cuda-12.4.1" gives 12.4, and "cuda-.4", "cuda-12." or no marker
// give nothing.
std::optional<CudaVersion> parse_cuda_version(std::string_view name) {
  std::string lower = ascii_lower(name);
  auto at = lower.find("cuda-");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + 5, end = start;
  while (end < lower.size() && ((lower[end] >= '0' && lower[end] <= '9') || lower[end] == '.')) ++end;
  std::string_view run(lower.data() + start, end - start);
  auto dot = run.find('.');
  auto major = parse_u32(run.substr(0, dot));
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return CudaVersion{*major, 0};
  std::string_view rest = run.substr(dot + 1);
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!minor) return std::nullopt;
  return CudaVersion{*major, *minor};
}

// Driver floors by CUDA major: 13 and above need driver major 581, 12 needs 551, older majors
// always pass; e.g. driver 560 takes CUDA 12.x but not 13.0.
bool driver_supports(std::uint32_t driver_major, const CudaVersion& v) {
  if (v.major >= 13) return driver_major >= 581;
  if (v.major == 12) return driver_major >= 551;
  return true;
}

std::expected<ReleaseRepository, std::string> parse_release_url(std::string_view release_url,
                                                                std::string_view web_origin) {
  auto u = platform::parse_web_url(release_url);
  if (!u) return std::unexpected(std::string("专属环境 Release 地址无效。"));
  auto origin = platform::parse_web_url(web_origin);
  // Host and port as the parser normalised them (host lower-cased, default port dropped).
  if (!origin || u->scheme != "https" || !u->has_authority || u->host.empty() || u->host != origin->host ||
      u->port != origin->port) {
    return std::unexpected(fmt::format("专属环境 Release 地址必须来自 {}。", web_origin));
  }
  // After one leading slash the path splits on '/', keeping empty segments; the third must be
  // "releases" ignoring case, e.g. /owner/repo/releases/tag/b1 gives owner and repo.
  std::string_view path = u->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segments.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (segments.size() < 3 || !ascii_iequals(segments[2], "releases")) {
    return std::unexpected(fmt::format("Release 地址必须是 {}/作者/仓库/releases 格式。", web_origin));
  }
  return ReleaseRepository{std::string(segments[0]), std::string(segments[1])};
}

std::optional<ChosenRelease> choose_special_release(const json& releases, const NvidiaFacts& nvidia,
                                                    const PlatformRules& rules, std::string_view web_origin) {
  if (!releases.is_array()) return std::nullopt;
  // A release is skipped when it has no non-empty tag, no base or usable CUDA package, or any
  // picked asset whose download fails the GitHub check.
  for (const auto& release : releases) {
    if (!release.is_object()) continue;
    auto tag = release.find("tag_name");
    if (tag == release.end() || !tag->is_string() || tag->get_ref<const std::string&>().empty()) continue;
    static const json kNoAssets = json::array();
    auto assets_it = release.find("assets");
    const json& assets = assets_it != release.end() && assets_it->is_array() ? *assets_it : kNoAssets;

    const json* base = nullptr;
    for (const auto& a : assets) {
      const std::string* n = asset_name(a);
      if (n && is_dedicated_base(rules, *n)) {
        base = &a;
        break;
      }
    }
    const json* cuda = nullptr;
    CudaVersion best;
    // CUDA packages count only when an NVIDIA driver was detected; among those the driver
    // supports, the highest version wins and a tie keeps the first listed.
    if (nvidia.detected) {
      for (const auto& a : assets) {
        const std::string* n = asset_name(a);
        if (!n || !is_dedicated_cuda(rules, *n)) continue;
        auto v = parse_cuda_version(*n);
        if (!v || !driver_supports(nvidia.driver_major, *v)) continue;
        if (!cuda || *v > best) {
          cuda = &a;
          best = *v;
        }
      }
    }
    // The runtime companion is matched by the chosen version's major.minor text, e.g. "12.4".
    auto companion_of = [&](const CudaVersion& v) -> const json* {
      for (const auto& a : assets) {
        const std::string* n = asset_name(a);
        if (n && is_dedicated_cuda_runtime(rules, *n, v.text())) return &a;
      }
      return nullptr;
    };
    auto github = [&](const json* a) { return is_github_download(a->value("browser_download_url", json()), web_origin); };

    ChosenRelease chosen;
    chosen.tag = tag->get<std::string>();
    if (auto html = release.find("html_url"); html != release.end() && html->is_string()) {
      chosen.html_url = html->get<std::string>();
    }
    // With a base the build is CPU plus an optional CUDA backend; without one the CUDA package
    // itself becomes the base; with neither the release is skipped.
    if (base) {
      if (!github(base)) continue;
      chosen.assets.push_back(make_asset(*base, "base"));
      chosen.variant = "CPU";
      if (cuda) {
        if (!github(cuda)) continue;
        chosen.assets.push_back(make_asset(*cuda, fmt::format("CUDA {} backend", best.text())));
      }
    } else if (cuda) {
      if (!github(cuda)) continue;
      chosen.assets.push_back(make_asset(*cuda, "base"));
    } else {
      continue;
    }
    // A missing companion runtime is tolerated, but one that fails the GitHub check skips the
    // whole release; any CUDA choice sets the variant to that version.
    if (cuda) {
      if (const json* runtime = companion_of(best)) {
        if (!github(runtime)) continue;
        chosen.assets.push_back(make_asset(*runtime, fmt::format("CUDA {} runtime", best.text())));
      }
      chosen.variant = fmt::format("NVIDIA CUDA {}", best.text());
    }
    return chosen;
  }
  return std::nullopt;
}

// Fallback cards carry the library entry's text and release page, with status texts chosen by
// kind; the cloud link survives only as https_link_or_empty returns it.
SpecialRelease fallback_item(const SpecialEnvironmentConfig& entry, const std::string& id, Fallback kind) {
  SpecialRelease r;
  r.id = id;
  r.name = entry.name;
  r.description = entry.description;
  r.html_url = entry.release_url;
  r.cloud_download_url = https_link_or_empty(entry.cloud_download_url);
  switch (kind) {
    case Fallback::github_unreachable:
      r.tag = "等待导入";
      r.recommended_variant = "手动导入环境包";
      r.hardware_summary = "GitHub 暂不可用，可通过网盘下载并导入环境包";
      break;
    case Fallback::no_usable_build:
      r.tag = "等待导入";
      r.recommended_variant = "手动导入环境包";
      r.hardware_summary = "暂未找到可用的 GitHub 构建，可通过网盘导入环境包";
      break;
    case Fallback::cached:
      r.tag = "正在检查版本";
      r.recommended_variant = "版本检查中";
      r.hardware_summary = "已从本地环境库加载；正在后台检查可用版本";
      break;
  }
  return r;
}

SpecialRelease chosen_item(const SpecialEnvironmentConfig& entry, const std::string& id, const ChosenRelease& chosen,
                           const NvidiaFacts& nvidia) {
  SpecialRelease r;
  r.id = id;
  r.name = entry.name;
  r.description = entry.description;
  r.tag = chosen.tag;
  // The release's own html_url is preferred, else the library's release address.
  r.html_url = chosen.html_url.value_or(entry.release_url);
  r.recommended_variant = chosen.variant;
  r.hardware_summary = nvidia.detected
                           ? fmt::format("检测到 NVIDIA：{}（驱动版本主号 {}）", nvidia.summary, nvidia.driver_major)
                           : "未检测到可用的 NVIDIA 驱动，自动选择 CPU 构建";
  for (const auto& a : chosen.assets) r.size_bytes += a.size_bytes;
  r.assets = chosen.assets;
  r.cloud_download_url = https_link_or_empty(entry.cloud_download_url);
  return r;
}

}  // namespace kembry::engines
