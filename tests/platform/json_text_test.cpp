#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;

TEST(PrettyJson, SortedKeysTwoSpaceIndentAndEmptyContainers) {
  json doc = json::object();
  doc["version"] = "b1";
  doc["architecture"] = "x64";
  doc["assets"] = json::array();
  doc["executable"] = "C:\\llama\\llama-server.exe";
  doc["nested"] = json::object();
  EXPECT_EQ(to_pretty_json(doc),
            "{\n  \"architecture\": \"x64\",\n  \"assets\": [],\n  \"executable\": "
            "\"C:\\\\llama\\\\llama-server.exe\",\n  \"nested\": {},\n  \"version\": \"b1\"\n}");
  EXPECT_EQ(to_pretty_json(json::object()), "{}");
  // Chinese text stays UTF-8; a path that is not UTF-8 never makes the writer throw.
  EXPECT_EQ(to_pretty_json(json("模型")), "\"模型\"");
  EXPECT_NO_THROW(to_pretty_json(json(std::string("bad\xff"))));
}

TEST(ErrorTexts, JsonPositionAndOsErrorTails) {
  try {
    json parsed = json::parse("{\n  \"a\": }");
    (void)parsed;
    FAIL();
  } catch (const std::exception& e) {
    std::string t = json_error_text(e);
    EXPECT_TRUE(t.ends_with(" at line 2 column 8")) << t;
    EXPECT_EQ(t.find("[json.exception"), std::string::npos) << t;
  }
  EXPECT_EQ(error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
}

TEST(ManifestAndVersionReaders, SkipLeadingBomsAndTrimUnicodeSpace) {
  json m = parse_manifest_text("\xEF\xBB\xBF\xEF\xBB\xBF{\"engine\":\"llama.cpp\"}");
  EXPECT_EQ(m["engine"], "llama.cpp");
  json inner = parse_manifest_text("{\"x\":\"a\xEF\xBB\xBF" "b\"}");
  EXPECT_EQ(inner["x"], "a\xEF\xBB\xBF" "b");
  EXPECT_EQ(read_version_text("\xEF\xBB\xBF" "b4589\r\n"), "b4589");
  EXPECT_EQ(read_version_text(" \n \r\n"), "");
  EXPECT_EQ(read_version_text("\xE3\x80\x80v1\xE3\x80\x80"), "v1");  // U+3000 ideographic space
}

TEST(TextFileWriters, InPlaceWriteAndMissingFolder) {
  test::TempDir dir;
  auto file = dir / "version.txt";
  ASSERT_TRUE(write_text_file(file, "long old content"));
  ASSERT_TRUE(write_owned_text_file(file, "b1\n"));
  EXPECT_EQ(test::read_file(file), "b1\n");
  auto missing = write_text_file(dir / "no" / "such.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
  ASSERT_TRUE(write_file_atomically(file, "{}"));
  EXPECT_EQ(test::read_file(file), "{}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp left behind
}

TEST(PercentField, WritesCommaOnlyAfterFirstMember) {
  std::string a = "{";
  serialize_percent_field(a, true, 7);
  std::string b = "{\"x\":1";
  serialize_percent_field(b, false, 100);
  EXPECT_EQ(a, "{\"percent\":7");
  EXPECT_EQ(b, "{\"x\":1,\"percent\":100");
  EXPECT_EQ(manifest_save_error(std::error_code(EACCES, std::system_category())),
            "保存环境清单失败：Permission denied (os error 13)");
}

TEST(Utf8, LossyReplacementAndTrimAndTail) {
  EXPECT_EQ(text::lossy_utf8("a\xff" "b\xe4\xb8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("汉字"), "汉字");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(text::trim_unicode("\xE3\x80\x80 /data \t\xE3\x80\x80"), "/data");
  EXPECT_EQ(text::tail_chars("ab汉字", 2), "汉字");
  EXPECT_EQ(text::tail_chars("ab", 5), "ab");
}
