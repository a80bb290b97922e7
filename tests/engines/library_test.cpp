// The environment library's strict reading, its cache file and the folder-name rule.
#include <gtest/gtest.h>

#include "engines/file_ops.hpp"
#include "engines/library.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
namespace fs = std::filesystem;

namespace {

// A minimal valid entry has only the three required members; description and cloud_download_url
// are left out and get their defaults.
const char* kEntry = R"({"release_url":"https://github.com/a/b/releases","name":"Fast","folder_name":"fast"})";

// The entry is spliced in as raw text, so malformed or repeated members reach the parser
// unchanged.
std::string doc_with(const std::string& entry) { return R"({"environments":[)" + entry + "]}"; }

}  // namespace

TEST(LibraryParse, ValidDocuments) {
  // An empty object is valid: both top-level members fall back to empty.
  auto empty = parse_environment_library("{}");
  ASSERT_TRUE(empty);
  // The cache text uses two-space indentation and has no trailing newline.
  EXPECT_EQ(serialize_library_cache(*empty), "{\n  \"official_cloud_download_url\": \"\",\n  \"environments\": []\n}");

  auto lib = parse_environment_library(
      R"({"zeta":{"b":1,"a":2},"environments":[{"folder_name":"fast","extra":1,"name":"快","release_url":"r"}],)"
      R"("official_cloud_download_url":"https://pan.example/x","alpha":[1]})");
  ASSERT_TRUE(lib) << lib.error();
  ASSERT_EQ(lib->environments.size(), 1u);
  // An absent description becomes the empty string rather than an error.
  EXPECT_EQ(lib->environments[0].description, "");
  // Fixed order first, all five entry members, unknown entry members dropped, other top-level
  // members kept with their nested members sorted.
  EXPECT_EQ(serialize_library_cache(*lib),
            "{\n  \"official_cloud_download_url\": \"https://pan.example/x\",\n  \"environments\": [\n    {\n"
            "      \"release_url\": \"r\",\n      \"name\": \"快\",\n      \"folder_name\": \"fast\",\n"
            "      \"description\": \"\",\n      \"cloud_download_url\": \"\"\n    }\n  ],\n  \"alpha\": [\n    1\n  ],\n"
            "  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
  // Texts are kept exactly, untrimmed.
  auto spaced = parse_environment_library(doc_with(
      R"({"release_url":" r ","name":" n ","folder_name":" f ","description":" d ","cloud_download_url":" c "})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->environments[0].folder_name, " f ");
}

// Each expected message is matched exactly. Errors inside an entry carry an environments[index]
// prefix. A second case with an empty entry reports release_url, so release_url is checked before
// name.
TEST(LibraryParse, RefusedDocumentsTable) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {doc_with(R"({"release_url":"r","folder_name":"f"})"), "environments[0]: missing field `name`"},
      {doc_with(R"({})"), "environments[0]: missing field `release_url`"},
      {doc_with(R"({"release_url":"r","name":"n","folder_name":"f","description":null})"),
       "environments[0]: invalid type: null, expected a string"},
      {doc_with(R"({"release_url":"r","name":"n","name":"m","folder_name":"f"})"), "duplicate field `name`"},
      {R"({"environments":[],"environments":[]})", "duplicate field `environments`"},
      {R"({"official_cloud_download_url":"a","official_cloud_download_url":"b"})",
       "duplicate field `official_cloud_download_url`"},
      {doc_with("\"fast\""), "environments[0]: invalid type: string \"fast\", expected struct SpecialEnvironmentConfig"},
      {R"({"environments":{}})", "invalid type: map, expected a sequence"},
      {R"({"official_cloud_download_url":null})", "invalid type: null, expected a string"},
      {"[]", "invalid type: sequence, expected struct SpecialEnvironmentLibrary"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"environments":[],"x":)" + std::string(100000, '['), "nesting deeper than 128 levels at line 1 column 151"},
      {R"({"environments":[],"x":1e309})", "number overflow parsing '1e309' at line 1 column 28"},
  };
  // The nesting case works out like this: the prefix is 23 characters, so the 128th bracket sits
  // at column 151. With the outer object, that bracket is the 129th level, where the reading
  // stops. For 1e309, which is out of double range, column 28 is the number's last character.
  for (const auto& c : cases) {
    auto r = parse_environment_library(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Duplicates outside the known members are the reader's to resolve, as in any JSON value.
  EXPECT_TRUE(parse_environment_library(R"({"x":{"k":1,"k":2},"environments":[]})"));
  // For syntax errors only the line position is checked, not the whole message.
  auto syntax = parse_environment_library("{\n  \"environments\": [,]\n}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find(" at line 2 column "), std::string::npos) << syntax.error();
}

TEST(LibraryCache, ReadWriteAndFailures) {
  test::TempDir dir;
  auto missing = read_environment_library_cache(dir.path());
  ASSERT_FALSE(missing);
  // A missing cache is an error that carries the OS message and errno.
  EXPECT_EQ(missing.error(), "读取本地环境库缓存失败：No such file or directory (os error 2)");

  auto lib = parse_environment_library(doc_with(kEntry));
  ASSERT_TRUE(write_environment_library_cache(real_file_ops(), dir.path(), serialize_library_cache(*lib)));
  auto back = read_environment_library_cache(dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->environments[0].name, "Fast");
  // After the write, only the cache file is left in the folder, so the temporary it was written
  // through has been renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file left";

  // A byte-order mark makes a cached document unreadable. The failure gets the format-error
  // prefix, not the read-error one.
  test::write_file(dir / "environment-library-cache.json", "\xEF\xBB\xBF" + test::read_file(dir / "environment-library-cache.json"));
  auto bom = read_environment_library_cache(dir.path());
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error(), "本地环境库缓存格式无效：expected value at line 1 column 1");
}

TEST(LibraryCache, AFailedReplaceKeepsTheOldCache) {
  // Only rename fails, with EIO. Writing the temporary file still succeeds, so the failure happens
  // at the replace step.
  struct FailingRename : FileOps {
    std::error_code rename(const fs::path&, const fs::path&) override { return {EIO, std::system_category()}; }
  } ops;
  test::TempDir dir;
  test::write_file(dir / "environment-library-cache.json", "old");
  auto r = write_environment_library_cache(ops, dir.path(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "替换本地环境库缓存失败：Input/output error (os error 5)");
  // The old cache survives a failed replace, and the temporary is cleaned up, leaving one file.
  EXPECT_EQ(test::read_file(dir / "environment-library-cache.json"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FolderNames, ValidationTable) {
  struct Case {
    std::string name;
    std::optional<std::string> valid;
  } cases[] = {
      {"  my-env_1.0 \u3000", "my-env_1.0"}, {"llama.cpp2", "llama.cpp2"}, {"fast-build_1.0", "fast-build_1.0"},
      {"my env", std::nullopt},              {"专属", std::nullopt},        {".", std::nullopt},
      {"..", std::nullopt},                  {"", std::nullopt},            {"   ", std::nullopt},
      {"llama.cpp", std::nullopt},           {"LLAMA.CPP", std::nullopt},   {"Transformers", std::nullopt},
      {"custom-1", std::nullopt},            {"CUSTOM-x", std::nullopt},    {".runtime-backup", std::nullopt},
      {".hidden", std::nullopt},             {"Environment-Library-Cache.json", std::nullopt},
      {"a/b", std::nullopt},                 {"custom", "custom"},
  };
  for (const auto& c : cases) {
    auto r = validate_special_folder_name(c.name);
    if (c.valid) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.valid);
    } else {
      ASSERT_FALSE(r) << c.name;
      // Every refusal returns the same message, whatever the reason.
      EXPECT_EQ(r.error(), "专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。");
    }
  }
}

TEST(CloudLinks, OnlyHttpsLinksAreOffered) {
  EXPECT_EQ(https_link_or_empty("https://pan.example/s/abc"), "https://pan.example/s/abc");
  // The scheme is matched case-insensitively. The result is normalized: the host is lowercased and
  // an empty path becomes "/". A link with no host yields the empty string.
  EXPECT_EQ(https_link_or_empty("HTTPS://Pan.Example"), "https://pan.example/");
  for (const char* bad : {"http://pan.example/", "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                          "https://", "", "smb://host/share"}) {
    EXPECT_EQ(https_link_or_empty(bad), "") << bad;
  }
}
