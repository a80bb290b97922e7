/*
 * Builds the dedicated environments' cards from the cached environment library: live, by asking
 * GitHub for each entry's recent releases and picking a build for the detected GPU, or offline,
 * with every entry as a cached placeholder. A malformed library entry fails the whole list, while
 * GitHub trouble only turns that entry into a fallback card.
 */
#include "engines/special_listing.hpp"

#include "engines/github.hpp"
#include "engines/library.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {

using namespace std::chrono_literals;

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
    // An entry that would name the official folder, or send the page to a release that is not
    // GitHub's over https, fails the whole list: the library itself is wrong, and a card for it
    // could import into the official slot.
    auto id = validate_special_folder_name(entry.folder_name);
    if (!id) return std::unexpected(id.error());
    auto repo = parse_release_url(entry.release_url, s.endpoints.github_web_origin);
    if (!repo) return std::unexpected(repo.error());
    // Only the first page of up to 30 releases is fetched; the three "{}" templates pass each
    // underlying error text through unchanged.
    auto releases = fetch_json(*client,
                               s.endpoints.github_api_origin + "/repos/" + repo->owner + "/" + repo->repository +
                                   "/releases?per_page=30&page=1",
                               {"{}", "{}", "{}"});
    // A failed request or a non-array reply gives that entry a github_unreachable card rather than
    // failing the list.
    if (!releases || !releases->is_array()) {
      items.push_back(fallback_item(entry, *id, Fallback::github_unreachable));
      continue;
    }
    // The first usable release in GitHub's order is chosen; none gives a no_usable_build card.
    auto chosen = choose_special_release(*releases, nvidia, *s.rules, s.endpoints.github_web_origin);
    items.push_back(chosen ? chosen_item(entry, *id, *chosen, nvidia) : fallback_item(entry, *id, Fallback::no_usable_build));
  }
  return items;
}

std::expected<std::vector<SpecialRelease>, std::string> get_cached_special_llama_releases(const std::string& root) {
  auto library = read_environment_library_cache(root);
  if (!library) return std::unexpected(library.error());
  std::vector<SpecialRelease> items;
  for (const auto& entry : library->environments) {
    auto id = validate_special_folder_name(entry.folder_name);
    if (!id) return std::unexpected(id.error());
    items.push_back(fallback_item(entry, *id, Fallback::cached));
  }
  return items;
}

}  // namespace kembry::engines
