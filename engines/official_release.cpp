/*
 * Chooses which official llama.cpp release asset to recommend for this machine from a GitHub
 * release list. candidate_variants narrows the platform's official variants to those the detected
 * GPU allows. match_variant checks one release for a variant's main archive and any companion.
 * recommend_official_release tries the variants in rules order against each release and fills the
 * recommendation from the first full match.
 */
#include "engines/official_release.hpp"

#include <fmt/format.h>

namespace kembry::engines {
namespace {

// Null unless the value is an object holding a string under the key; the pointer refers into the
// given JSON.
const json* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

struct Match {
  const json* release = nullptr;
  const json* main = nullptr;
  const json* companion = nullptr;
};

std::optional<Match> match_variant(const json& release, const OfficialVariant& variant, std::string_view web_origin) {
  const json* tag = string_member(release, "tag_name");
  if (!tag || tag->get_ref<const std::string&>().empty()) return std::nullopt;
  auto assets_it = release.find("assets");
  if (assets_it == release.end() || !assets_it->is_array()) return std::nullopt;
  const json& assets = *assets_it;

  const json* main = nullptr;
  // Only the first asset whose lowercased name starts with "llama-" and ends with one of the
  // variant's suffixes is considered. If its download URL is not under the web origin, the whole
  // release fails rather than trying a later asset.
  for (const auto& asset : assets) {
    const json* name = string_member(asset, "name");
    if (!name) continue;
    std::string lower = ascii_lower(name->get_ref<const std::string&>());
    if (lower.size() <= 5 || !starts_with(lower, "llama-")) continue;
    bool suffix_ok = false;
    for (const auto& s : variant.suffixes) suffix_ok = suffix_ok || ends_with(lower, s);
    if (suffix_ok) {
      main = &asset;
      break;
    }
  }
  if (!main || !is_github_download(main->value("browser_download_url", json()), web_origin)) return std::nullopt;

  const json* companion = nullptr;
  // A variant with a companion name also needs an asset with exactly that name, compared
  // case-insensitively, and a valid download URL; otherwise the release does not match.
  if (!variant.companion.empty()) {
    for (const auto& asset : assets) {
      const json* name = string_member(asset, "name");
      if (name && ascii_iequals(name->get_ref<const std::string&>(), variant.companion)) {
        companion = &asset;
        break;
      }
    }
    if (!companion || !is_github_download(companion->value("browser_download_url", json()), web_origin)) {
      return std::nullopt;
    }
  }
  return Match{&release, main, companion};
}

}  // namespace

ordered_json to_json(const LlamaReleaseRecommendation& r) {
  ordered_json j;
  j["tag"] = r.tag;
  j["name"] = r.name;
  j["published_at"] = r.published_at;
  j["html_url"] = r.html_url;
  j["recommended_asset"] = r.recommended_asset;
  j["recommended_url"] = r.recommended_url;
  j["recommended_variant"] = r.recommended_variant;
  j["size_bytes"] = r.size_bytes;
  j["hardware_summary"] = r.hardware_summary;
  j["reason"] = r.reason;
  return j;
}

// Returns indices into rules.official in their order. Variants for everyone are always offered.
// With an NVIDIA GPU, so are those whose minimum driver major is at most the detected one; for
// example, driver 560 qualifies for a minimum of 550. Without NVIDIA but with an AMD line, the AMD
// variants are also offered.
std::vector<std::size_t> candidate_variants(const PlatformRules& rules, const GpuFacts& facts) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rules.official.size(); ++i) {
    const auto& v = rules.official[i];
    bool offered = v.for_everyone;
    if (facts.nvidia.detected) {
      offered = offered || (v.nvidia_min_driver && facts.nvidia.driver_major >= *v.nvidia_min_driver);
    } else if (facts.amd_line) {
      offered = offered || v.for_amd;
    }
    if (offered) out.push_back(i);
  }
  return out;
}

bool is_github_download(const json& url, std::string_view web_origin) {
  if (!url.is_string()) return false;
  const auto& s = url.get_ref<const std::string&>();
  std::string prefix = std::string(web_origin) + "/";
  return s.size() >= prefix.size() && starts_with(s, prefix);
}

// A missing, fractional or negative size counts as 0, so totals built from it can only undercount.
std::uint64_t asset_size(const json& asset) {
  if (!asset.is_object()) return 0;
  auto it = asset.find("size");
  if (it == asset.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::expected<LlamaReleaseRecommendation, std::string> recommend_official_release(const json& releases,
                                                                                  const PlatformRules& rules,
                                                                                  const GpuFacts& facts,
                                                                                  std::string_view web_origin) {
  std::optional<Match> found;
  std::size_t chosen = 0;
  // Variant order is the priority: the first variant that any release matches wins. An earlier
  // variant found in a later-listed release therefore beats a later variant in an earlier-listed
  // one, and within a variant the first matching release in list order is used.
  for (std::size_t index : candidate_variants(rules, facts)) {
    for (const auto& release : releases) {
      if ((found = match_variant(release, rules.official[index], web_origin))) break;
    }
    if (found) {
      chosen = index;
      break;
    }
  }
  if (!found) {
    return std::unexpected(fmt::format(
        "已检查 GitHub 最近 {} 个 llama.cpp Release，但没有找到完整匹配的 Windows x64 构建。请检查官方 Release 附件或网络连接。",
        releases.size()));
  }
  const auto& variant = rules.official[chosen];
  const json& release = *found->release;
  LlamaReleaseRecommendation r;
  r.tag = release["tag_name"].get<std::string>();
  const json* name = string_member(release, "name");
  r.name = name ? name->get<std::string>() : "llama.cpp";
  const json* published = string_member(release, "published_at");
  r.published_at = published ? published->get<std::string>() : "";
  const json* html = string_member(release, "html_url");
  r.html_url = html ? html->get<std::string>() : std::string(web_origin) + "/ggml-org/llama.cpp/releases";
  r.recommended_asset = (*found->main)["name"].get<std::string>();
  r.recommended_url = (*found->main)["browser_download_url"].get<std::string>();
  bool for_nvidia = facts.nvidia.detected;
  // The NVIDIA label and reason note replace the general ones only when an NVIDIA GPU was detected
  // and the variant defines them.
  r.recommended_variant = for_nvidia && !variant.nvidia_label.empty() ? variant.nvidia_label : variant.label;
  r.size_bytes = asset_size(*found->main) + (found->companion ? asset_size(*found->companion) : 0);
  if (facts.nvidia.detected) {
    r.hardware_summary = fmt::format("检测到 NVIDIA：{}", facts.nvidia.summary);
  } else if (facts.amd_line && variant.for_amd) {
    r.hardware_summary = fmt::format("检测到 AMD 显卡：{}，选择 Vulkan GPU 构建", *facts.amd_line);
  } else if (facts.amd_line) {
    r.hardware_summary = fmt::format("检测到 AMD 显卡：{}，未找到 Vulkan 构建，回退到 CPU", *facts.amd_line);
  } else {
    r.hardware_summary = "未检测到 NVIDIA 或 AMD 显卡，选择 Windows x64 CPU 构建";
  }
  const std::string& note =
      for_nvidia && !variant.nvidia_reason_note.empty() ? variant.nvidia_reason_note : variant.reason_note;
  r.reason = fmt::format("已从官方 Release 列表中找到完整的 {} 构建{}。", r.recommended_variant, note);
  return r;
}

}  // namespace kembry::engines
