/*
 * Tests the strict version grammar of parse_semver and the ordering of compare_semver.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

using namespace kembry::updater;

namespace {

TEST(SemVer, ParsesTheStrictForm) {
  struct Case {
    const char* text;
    // Numeric parts with leading zeros are refused, but a lone 0 is allowed. Empty dot-separated
    // identifiers, a "v" prefix, surrounding blanks, underscores and values beyond 64 bits are all
    // refused.
    bool valid;
  } cases[] = {
      {"0.1.4", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"v0.1.5", false},
      {"0.1", false},
      {"0.1.4.1", false},
      {"01.1.4", false},
      {"0.01.4", false},
      {"0.1.04", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0-a..b", false},
      {"1.0.0+", false},
      {"1.0.0+a..b", false},
      {"1.0.0-a_b", false},
      {" 0.1.4", false},
      {"0.1.4 ", false},
      {"", false},
      {"1.2.-3", false},
      {"18446744073709551616.0.0", false},  // past 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
  }
  // The prerelease is split into its dot-separated identifiers, while the build stays one string.
  auto v = parse_semver("1.2.3-rc.1+build.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.9");
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each is lower than the next.
  const char* chain[] = {
      "0.1.3",      "0.1.4-rc.1",   "0.1.4",         "0.1.5-alpha", "0.1.5-alpha.1", "0.1.5-alpha.beta",
      "0.1.5-beta", "0.1.5-beta.2", "0.1.5-beta.11", "0.1.5-rc.1",  "0.1.5",         "0.1.10",
      "0.2.0",      "2.0.0",        "10.0.0"};
  // Each neighbour pair is checked both ways. Numeric identifiers compare as numbers (beta.2
  // before beta.11), a longer prerelease ranks above its own prefix, and any prerelease ranks
  // below its release.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = *parse_semver(chain[i]);
    auto b = *parse_semver(chain[i + 1]);
    EXPECT_TRUE(compare_semver(a, b) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_semver(b, a) > 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata never affects the order.
  EXPECT_TRUE(compare_semver(*parse_semver("0.1.4+build.7"), *parse_semver("0.1.4")) == 0);
  EXPECT_TRUE(compare_semver(*parse_semver("1.0.0-rc.1+a"), *parse_semver("1.0.0-rc.1+b")) == 0);
}

}  // namespace
