/*
 * Tests loading an endpoints JSON file over the built-in defaults. Keys the file names replace
 * their defaults and the rest keep them. An unknown key or a wrongly typed value fails the whole
 * load.
 */
#include "core/endpoints.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace kembry;

TEST(Endpoints, FileOverridesKnownKeysAndRefusesOthers) {
  test::TempDir dir;
  auto file = dir / "endpoints.json";
  test::write_file(file, R"({"github_api_origin":"https://127.0.0.1:4443","extra_ca_file":"/tmp/ca.pem"})");
  auto e = core::load_endpoints_file(core::default_endpoints(), file);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->github_api_origin, "https://127.0.0.1:4443");
  EXPECT_EQ(e->extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(e->github_web_origin, "https://github.com");
  EXPECT_TRUE(e->model_library_url.ends_with("/api/model-library.json"));

  // A near miss of a known key still counts as unknown; the error names both the file and the key.
  test::write_file(file, R"({"github_api":"x"})");
  auto unknown = core::load_endpoints_file(core::default_endpoints(), file);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("endpoints.json"), std::string::npos);
  EXPECT_NE(unknown.error().find("`github_api`"), std::string::npos);

  test::write_file(file, R"({"member_api_base":5})");
  auto wrong = core::load_endpoints_file(core::default_endpoints(), file);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("`member_api_base`"), std::string::npos);
}
