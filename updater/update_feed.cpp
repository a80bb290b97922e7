/*
 * Turns the update feed's JSON into an UpdateOffer, and an offer back into the record the page
 * receives. read_update_feed parses the text and decides from the version alone whether anything
 * is offered. Only then does it require the optional texts to be well-typed and the platform entry
 * to carry non-empty url and signature texts. update_record copies the offer's fields under the
 * page's names, together with the whole feed.
 */
#include "updater/update_feed.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"

namespace kembry::updater {

namespace {

using ordered_json = nlohmann::ordered_json;

// A member that must be text when present.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& object, const char* key,
                                                                     std::string_view where) {
  auto it = object.find(key);
  // A JSON null counts as absent, so "notes": null gives no notes instead of an error.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("{} `{}` is not text", where, key));
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view text, const SemVer& current,
                                                                        std::string_view platform) {
  ordered_json feed;
  try {
    feed = read_ordered_json(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the update feed is not valid JSON: {}", json_error_text(e)));
  }
  if (!feed.is_object()) return std::unexpected("the update feed is not a JSON object");
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return std::unexpected("the update feed has no `version` text");
  auto parsed = parse_semver(version->get<std::string>());
  if (!parsed) {
    return std::unexpected(
        fmt::format("the update feed's version `{}` is not a semantic version", version->get<std::string>()));
  }
  // An equal or older version returns no offer before the other members are read. With current
  // 1.2.0, a feed at 1.2.0 yields nothing even if its platforms are missing, while 1.2.1 goes on
  // and must have them.
  if (compare_semver(*parsed, current) <= 0) return std::nullopt;

  UpdateOffer offer;
  // The version text is kept as served, build metadata included, instead of being rebuilt from the
  // parsed numbers.
  offer.version = version->get<std::string>();
  auto notes = optional_text(feed, "notes", "the update feed's");
  if (!notes) return std::unexpected(notes.error());
  auto date = optional_text(feed, "pub_date", "the update feed's");
  if (!date) return std::unexpected(date.error());
  offer.notes = *notes;
  offer.pub_date = *date;
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) {
    return std::unexpected("the update feed has no `platforms` object");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) {
    return std::unexpected(
        fmt::format("the update feed offers version {} but no installer for {}", offer.version, platform));
  }
  const auto where = fmt::format("the update feed's entry for {} has", platform);
  if (!entry->is_object()) return std::unexpected(fmt::format("{} no `url` text", where));
  // Each pair names a member and the offer field it fills, url before signature. A missing,
  // non-text or empty value stops at the first such member.
  for (auto [key, out] : {std::pair{"url", &offer.url}, std::pair{"signature", &offer.signature}}) {
    auto it = entry->find(key);
    if (it == entry->end() || !it->is_string() || it->get<std::string>().empty()) {
      return std::unexpected(fmt::format("{} no `{}` text", where, key));
    }
    *out = it->get<std::string>();
  }
  offer.raw = std::move(feed);
  return offer;
}

ordered_json update_record(const UpdateOffer& offer, std::string_view current_version) {
  ordered_json record;
  record["version"] = offer.version;
  if (offer.notes) record["body"] = *offer.notes;
  if (offer.pub_date) record["date"] = *offer.pub_date;
  // The caller's version text is passed through unparsed.
  record["currentVersion"] = current_version;
  record["rawJson"] = offer.raw;
  return record;
}

}  // namespace kembry::updater
