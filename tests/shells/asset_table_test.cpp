/*
 * Tests the asset table built into the binary against the web build folder on disk, along with the
 * content-type lookup and the built-in shell configuration. Each asset is found by its URL path
 * and decoded back to bytes. Decoding must fail on damaged or mis-sized data instead of returning
 * short content.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/asset_table.hpp"
#include "frontend/build_context.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

// Walks every regular file of the web build. Each file must be found under its "/"-prefixed
// relative path and decode to the same bytes. Its stored form may be at most 63 bytes larger than
// its real size.
TEST(AssetTable, EveryBuiltFileRoundTripsByteIdentical) {
  const auto& table = frontend::AssetTable::embedded();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(KEMBRY_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), KEMBRY_WEB_DIST).generic_string();
    const auto* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = frontend::decode_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, test::read_file(entry.path())) << key;
    EXPECT_LT(asset->stored_size, asset->size + 64) << key;
  }
  // Equal counts mean the table holds no entries beyond the built files.
  EXPECT_EQ(files, table.entries().size());
  EXPECT_GE(files, 3u);  // the page, its script and its stylesheet
}

// Lookup drops a query or fragment, and an empty path or "/" maps to the page. It does not
// normalise "..", doubled slashes, letter case or a trailing slash, so each of those finds
// nothing.
TEST(AssetTable, LooksUpByPathOnly) {
  const auto& table = frontend::AssetTable::embedded();
  const auto* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* target;
    bool found_index;
  };
  for (auto c : {Case{"/", true}, Case{"", true}, Case{"/index.html?kembry-updater=1", true},
                 Case{"/index.html#section", true}, Case{"/?x=1", true}, Case{"index.html", false},
                 Case{"/../x", false}, Case{"/assets/../index.html", false}, Case{"//index.html", false},
                 Case{"/INDEX.HTML", false}, Case{"/index.html/", false}, Case{"/nope.js", false}}) {
    EXPECT_EQ(table.find(c.target) == index, c.found_index) << c.target;
    if (!c.found_index) {
      EXPECT_EQ(table.find(c.target), nullptr) << c.target;
    }
  }
}

TEST(AssetTable, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension match ignores case (.CSS). A name without an extension, even inside a folder
  // with a dot, falls back to application/octet-stream.
  for (auto c : {Case{"/index.html", "text/html; charset=utf-8"}, Case{"/assets/a-1.js", "text/javascript; charset=utf-8"},
                 Case{"/assets/a.CSS", "text/css; charset=utf-8"}, Case{"/logo.png", "image/png"},
                 Case{"/icon.svg", "image/svg+xml"}, Case{"/LICENSE", "application/octet-stream"},
                 Case{"/dir.v2/file", "application/octet-stream"}}) {
    EXPECT_EQ(frontend::content_type_for(c.path), c.type) << c.path;
  }
}

TEST(AssetTable, DamagedDataIsAnErrorNotShortContent) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five junk bytes that claim a size of 10 must give an error.
  frontend::EmbeddedAsset broken{"/broken.js", junk, sizeof junk, 10};
  EXPECT_FALSE(frontend::decode_asset(broken));
  const auto* index = frontend::AssetTable::embedded().find("/index.html");
  frontend::EmbeddedAsset wrong_size = *index;
  // Real data with a size one byte too large must also fail.
  wrong_size.size += 1;
  EXPECT_FALSE(frontend::decode_asset(wrong_size));
}

TEST(BuiltinConfig, IdentityWindowIconAndPermissions) {
  // The feed URL passed in is copied into the updater settings unchanged.
  auto config = frontend::build_context("https://updates.example/api/updates/latest.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identifier, "com.kembry.desktop");
  EXPECT_EQ(config->product_name, "Kembry");
  EXPECT_EQ(config->version, "0.1.4");
  EXPECT_EQ(config->main_window.label, "main");
  EXPECT_EQ(config->main_window.url, "index.html");
  EXPECT_EQ(config->main_window.title, "Kembry");
  EXPECT_EQ(config->main_window.width, 1440);
  EXPECT_EQ(config->main_window.min_height, 600);
  EXPECT_EQ(config->updater.feed_url, "https://updates.example/api/updates/latest.json");
  ASSERT_GE(config->window_icon_png.size(), 8u);
  // The window icon must begin with the eight-byte PNG file signature.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config->window_icon_png.data()), 8), "\x89PNG\r\n\x1a\n");
  ASSERT_NE(config->assets, nullptr);
  EXPECT_NE(config->assets->find("/"), nullptr);
}
