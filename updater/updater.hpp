#pragma once
// The updater service behind the page's updater.check and updater.download_and_install.
// The feed, signature check and install live in their own implementation; until a build has
// one, every call fails with a text the update page shows.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kembry::updater {

class Updater {
 public:
  virtual ~Updater() = default;
  // null when the feed offers nothing newer than the running version, else the update record
  // {version, body, date, currentVersion, rawJson}. Blocks; called off the window thread.
  virtual std::expected<nlohmann::ordered_json, std::string> check() = 0;
  // Downloads, verifies and installs the update found by the last check, reporting
  // {event:"Started", data:{contentLength}}, {event:"Progress", data:{chunkLength}} and
  // {event:"Finished"} through `progress`. Blocks.
  virtual std::expected<void, std::string> download_and_install(
      const std::function<void(const nlohmann::ordered_json&)>& progress) = 0;
};

std::shared_ptr<Updater> unavailable_updater();

}  // namespace kembry::updater
