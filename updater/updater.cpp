/*
 * Gives an Updater for builds without an update service: check and download_and_install always
 * fail with the same fixed text, and the progress callback is never called.
 */
#include "updater/updater.hpp"

namespace kembry::updater {

namespace {

class UnavailableUpdater final : public Updater {
 public:
  std::expected<nlohmann::ordered_json, std::string> check() override { return std::unexpected(kText); }
  std::expected<void, std::string> download_and_install(
      const std::function<void(const nlohmann::ordered_json&)>&) override {
    return std::unexpected(kText);
  }

 private:
  static constexpr const char* kText = "此版本未包含更新服务";
};

}  // namespace

std::shared_ptr<Updater> unavailable_updater() { return std::make_shared<UnavailableUpdater>(); }

}  // namespace kembry::updater
