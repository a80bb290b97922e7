#pragma once
// One card per dedicated environment of the library: the release and the archives of it that
// suit this machine, or a fallback that points to the cloud-drive package.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "engines/gpu_facts.hpp"
#include "engines/library.hpp"
#include "engines/platform_rules.hpp"

namespace kembry::engines {

struct SpecialInstallAsset {
  std::string name;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string role;
};

struct SpecialRelease {
  std::string id;
  std::string name;
  std::string description;
  std::string tag;
  std::string html_url;
  std::string recommended_variant;
  std::string hardware_summary;
  std::uint64_t size_bytes = 0;
  std::vector<SpecialInstallAsset> assets;
  std::string cloud_download_url;
};

ordered_json to_json(const SpecialInstallAsset& a);
ordered_json to_json(const SpecialRelease& r);
ordered_json to_json(const std::vector<SpecialRelease>& items);

struct CudaVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string text() const;
  auto operator<=>(const CudaVersion&) const = default;
};

// After the first "cuda-": "12.4-x64" → 12.4, "12.4.1" → 12.4, "13-x64" → 13.0; "12.-x64" and
// "x64" → none.
std::optional<CudaVersion> parse_cuda_version(std::string_view name);

// Major 13 and above needs driver 581, major 12 needs 551, older ones nothing.
bool driver_supports(std::uint32_t driver_major, const CudaVersion& v);

// Owner and repository of a release page address on `web_origin`'s host, or the user's text.
struct ReleaseRepository {
  std::string owner;
  std::string repository;
};
std::expected<ReleaseRepository, std::string> parse_release_url(std::string_view release_url,
                                                                std::string_view web_origin);

struct ChosenRelease {
  std::string tag;
  std::optional<std::string> html_url;
  std::string variant;
  std::vector<SpecialInstallAsset> assets;
};

// The first release (GitHub's order) that yields a set.
std::optional<ChosenRelease> choose_special_release(const json& releases, const NvidiaFacts& nvidia,
                                                    const PlatformRules& rules, std::string_view web_origin);

enum class Fallback { github_unreachable, no_usable_build, cached };
// An entry's card when no release is chosen; `id` is the trimmed folder name.
SpecialRelease fallback_item(const SpecialEnvironmentConfig& entry, const std::string& id, Fallback kind);
SpecialRelease chosen_item(const SpecialEnvironmentConfig& entry, const std::string& id, const ChosenRelease& chosen,
                           const NvidiaFacts& nvidia);

}  // namespace kembry::engines
