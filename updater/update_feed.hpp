#pragma once
// The update feed: {version, notes, pub_date, platforms: {"linux-x86_64": {url, signature}}}.
// `url` names the signed tar.gz, `signature` is the Base64 of its .minisig file.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "updater/semver.hpp"

namespace kembry::updater {

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  nlohmann::ordered_json raw;  // the feed as served
};

// The offer when the feed's version is strictly newer than `current` (no downgrade, no
// reinstall); none otherwise. A feed that cannot be read, or a newer version without an
// installer for `platform`, is an error.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view text, const SemVer& current,
                                                                        std::string_view platform);

// What the page's check receives: {version, body, date, currentVersion, rawJson}; body and
// date only when the feed has them.
nlohmann::ordered_json update_record(const UpdateOffer& offer, std::string_view current_version);

}  // namespace kembry::updater
