#include "engines/special_listing.hpp"

#include "engines/github.hpp"
#include "engines/library.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

using namespace std::chrono_literals;

namespace {

// A folder name the rule refuses still names its card, so the live and the cached lists match.
std::string card_id(const SpecialEnvironmentConfig& entry) {
  auto valid = validate_special_folder_name(entry.folder_name);
  return valid ? *valid : std::string(text::trim_unicode(entry.folder_name));
}

}  // namespace

std::expected<std::vector<SpecialRelease>, std::string> get_special_llama_releases(Services& s,
                                                                                   const std::string& root) {
  auto client = environment_http_client(s, 60s);
  if (!client) return std::unexpected(client.error());
  auto library = read_environment_library_cache(root);
  if (!library) return std::unexpected(library.error());
  NvidiaFacts nvidia;
  if (s.nvidia_probe) nvidia = s.nvidia_probe();

  std::vector<SpecialRelease> items;
  for (const auto& entry : library->environments) {
    std::string id = card_id(entry);
    // The sync accepted this entry; one that cannot be used must not take the others with it.
    auto repo = parse_release_url(entry.release_url, s.endpoints.github_web_origin);
    if (!validate_special_folder_name(entry.folder_name) || !repo) {
      items.push_back(fallback_item(entry, id, Fallback::no_usable_build));
      continue;
    }
    auto releases = fetch_json(*client,
                               s.endpoints.github_api_origin + "/repos/" + repo->owner + "/" + repo->repository +
                                   "/releases?per_page=30&page=1",
                               {"{}", "{}", "{}"});
    if (!releases || !releases->is_array()) {
      items.push_back(fallback_item(entry, id, Fallback::github_unreachable));
      continue;
    }
    auto chosen = choose_special_release(*releases, nvidia, *s.rules, s.endpoints.github_web_origin);
    items.push_back(chosen ? chosen_item(entry, id, *chosen, nvidia) : fallback_item(entry, id, Fallback::no_usable_build));
  }
  return items;
}

std::expected<std::vector<SpecialRelease>, std::string> get_cached_special_llama_releases(const std::string& root) {
  auto library = read_environment_library_cache(root);
  if (!library) return std::unexpected(library.error());
  std::vector<SpecialRelease> items;
  for (const auto& entry : library->environments) items.push_back(fallback_item(entry, card_id(entry), Fallback::cached));
  return items;
}

}  // namespace kembry::engines
