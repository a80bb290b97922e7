/*
 * Tests read_update_feed and update_record. A JSON feed is read against the running version 0.1.4
 * and a platform key. The result is an error for a malformed feed, an empty optional when nothing
 * newer is offered, or an offer carrying the url and signature. The feed helper builds a complete
 * one-platform feed, so each case varies only the version or the platform key. update_record turns
 * an offer into a JSON record and keeps the raw feed inside it.
 */
#include "updater/update_feed.hpp"

#include <gtest/gtest.h>

using namespace kembry::updater;
using ordered_json = nlohmann::ordered_json;

namespace {

const SemVer kRunning = *parse_semver("0.1.4");

// ordered_json keeps keys in insertion order. dump() therefore gives stable text that the record
// test can compare with a re-parse of the same feed.
std::string feed(std::string_view version, std::string_view platform = "linux-x86_64") {
  return ordered_json{{"version", version},
                      {"notes", "Faster downloads"},
                      {"pub_date", "2025-03-01T08:00:00Z"},
                      {"platforms", {{platform, {{"url", "https://dl.example/k.tar.gz"}, {"signature", "c2ln"}}}}}}
      .dump();
}

TEST(UpdateFeed, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {
      {"0.1.5", true},  {"0.2.0-rc.1", true},     {"1.0.0", true},       {"0.1.5-rc.1", true}, {"0.1.4", false},
      {"0.1.3", false}, {"0.1.4+build.2", false}, {"0.1.4-rc.9", false}, {"0.0.9", false},
  };
  // A prerelease ranks below its release, so `0.1.5-rc.1` is newer than 0.1.4 but `0.1.4-rc.9` is
  // not. Build metadata is ignored, so `0.1.4+build.2` equals the running version and is not
  // offered.
  for (const auto& c : cases) {
    auto offer = read_update_feed(feed(c.version), kRunning, "linux-x86_64");
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    // A successful read holds an optional. has_value() separates an offer from being up to date,
    // and neither case is an error.
    EXPECT_EQ(offer->has_value(), c.offered) << c.version;
  }
}

TEST(UpdateFeed, RecordCarriesWhatThePageShows) {
  auto offer = read_update_feed(feed("0.1.5"), kRunning, "linux-x86_64");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->url, "https://dl.example/k.tar.gz");
  EXPECT_EQ((*offer)->signature, "c2ln");
  auto record = update_record(**offer, "0.1.4");
  // Comparing dumped text also checks key order. It also checks that notes is renamed body,
  // pub_date is renamed date, and the running version is added as currentVersion.
  EXPECT_EQ(record.dump(), ordered_json({{"version", "0.1.5"},
                                         {"body", "Faster downloads"},
                                         {"date", "2025-03-01T08:00:00Z"},
                                         {"currentVersion", "0.1.4"},
                                         {"rawJson", ordered_json::parse(feed("0.1.5"))}})
                               .dump());

  // Notes and date are optional; the record then leaves them out.
  auto bare = read_update_feed(
      R"({"version":"0.1.5","notes":null,"platforms":{"linux-x86_64":{"url":"https://x/y","signature":"s"}}})",
      kRunning, "linux-x86_64");
  // A null notes counts as absent, whereas a notes value that is not text is refused in the error
  // table below.
  ASSERT_TRUE(bare && *bare) << bare.error();
  auto bare_record = update_record(**bare, "0.1.4");
  EXPECT_FALSE(bare_record.contains("body"));
  EXPECT_FALSE(bare_record.contains("date"));
}

TEST(UpdateFeed, UnreadableFeedsAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"<html>busy</html>", "the update feed is not valid JSON: "},
      {"[1,2]", "the update feed is not a JSON object"},
      {R"({"notes":"x"})", "the update feed has no `version` text"},
      {R"({"version":5})", "the update feed has no `version` text"},
      {R"({"version":"v0.1.5"})", "the update feed's version `v0.1.5` is not a semantic version"},
      {R"({"version":"latest"})", "the update feed's version `latest` is not a semantic version"},
      {R"({"version":"0.1.5"})", "the update feed has no `platforms` object"},
      {R"({"version":"0.1.5","platforms":[]})", "the update feed has no `platforms` object"},
      {R"({"version":"0.1.5","notes":7,"platforms":{}})", "the update feed's `notes` is not text"},
      {R"({"version":"0.1.5","pub_date":{},"platforms":{}})", "the update feed's `pub_date` is not text"},
      {feed("0.1.5", "windows-x86_64"), "the update feed offers version 0.1.5 but no installer for linux-x86_64"},
      {R"({"version":"0.1.5","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the update feed's entry for linux-x86_64 has no `url` text"},
      {R"({"version":"0.1.5","platforms":{"linux-x86_64":{"url":"https://x/y","signature":""}}})",
       "the update feed's entry for linux-x86_64 has no `signature` text"},
      {R"({"version":"0.1.5","platforms":{"linux-x86_64":"https://x/y"}})",
       "the update feed's entry for linux-x86_64 has no `url` text"},
  };
  for (const auto& c : cases) {
    auto offer = read_update_feed(c.text, kRunning, "linux-x86_64");
    ASSERT_FALSE(offer) << c.text;
    // Errors are matched by prefix, because the invalid-JSON message has the parser's own text
    // appended after the fixed part.
    EXPECT_TRUE(offer.error().starts_with(c.error)) << c.text << "\n  got: " << offer.error();
  }
  // Not newer: what else the feed holds does not matter.
  auto old = read_update_feed(R"({"version":"0.1.3"})", kRunning, "linux-x86_64");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
}

}  // namespace
