#pragma once
// The official build that fits this machine, chosen from GitHub's release list. The best build
// the hardware can run wins over a newer release with a lesser build.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "engines/gpu_facts.hpp"
#include "engines/platform_rules.hpp"

namespace kembry::engines {

struct LlamaReleaseRecommendation {
  std::string tag;
  std::string name;
  std::string published_at;
  std::string html_url;
  std::string recommended_asset;
  std::string recommended_url;
  std::string recommended_variant;
  std::uint64_t size_bytes = 0;
  std::string hardware_summary;
  std::string reason;
};

ordered_json to_json(const LlamaReleaseRecommendation& r);

// Indexes into rules.official, in the order they are tried.
std::vector<std::size_t> candidate_variants(const PlatformRules& rules, const GpuFacts& facts);

// A GitHub download address: a string beginning with `web_origin` + "/" and longer than it.
bool is_github_download(const json& url, std::string_view web_origin);

// A JSON integer ≥ 0, else 0.
std::uint64_t asset_size(const json& asset);

// `releases` is GitHub's array (newest first); an empty one is the caller's error.
std::expected<LlamaReleaseRecommendation, std::string> recommend_official_release(const json& releases,
                                                                                  const PlatformRules& rules,
                                                                                  const GpuFacts& facts,
                                                                                  std::string_view web_origin);

}  // namespace kembry::engines
