/*
 * Tests the JSON and text helpers: the sorted pretty writer, error texts that end in a line and
 * column or an OS error number, BOM-skipping readers, file writers, UTF-8 repair and trimming, and
 * the bounded reader with its 128-level nesting limit and number-range checks. The local
 * read_outcome helper runs both read_json and read_ordered_json and reduces each case to "ok" or
 * one error string. Two tests walk the program's source folders and fail if any file but
 * platform/json_text.cpp calls the library's readers directly, or if any file uses regex.
 */
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/utf8.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;

// Keys go in out of order and must come out alphabetically, two spaces deep, with an empty array
// or object printed as [] or {} on one line.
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
    // The library's bracketed exception prefix must be gone from the text.
    EXPECT_EQ(t.find("[json.exception"), std::string::npos) << t;
  }
  // OS errors read as the system message followed by the errno in parentheses.
  EXPECT_EQ(error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
}

TEST(ManifestAndVersionReaders, SkipLeadingBomsAndTrimUnicodeSpace) {
  // Two BOMs in a row are both skipped, but a BOM inside a string value is kept.
  json m = parse_manifest_text("\xEF\xBB\xBF\xEF\xBB\xBF{\"engine\":\"llama.cpp\"}");
  EXPECT_EQ(m["engine"], "llama.cpp");
  json inner = parse_manifest_text("{\"x\":\"a\xEF\xBB\xBF" "b\"}");
  EXPECT_EQ(inner["x"], "a\xEF\xBB\xBF" "b");
  EXPECT_EQ(read_version_text("\xEF\xBB\xBF" "b4589\r\n"), "b4589");
  // Text that is only whitespace and line ends trims to empty.
  EXPECT_EQ(read_version_text(" \n \r\n"), "");
  EXPECT_EQ(read_version_text("\xE3\x80\x80v1\xE3\x80\x80"), "v1");  // U+3000 ideographic space
}

TEST(TextFileWriters, InPlaceWriteAndMissingFolder) {
  test::TempDir dir;
  auto file = dir / "version.txt";
  // A longer text goes in first, so the shorter one read back shows the file was truncated rather
  // than partly overwritten.
  ASSERT_TRUE(write_text_file(file, "long old content"));
  ASSERT_TRUE(write_owned_text_file(file, "b1\n"));
  EXPECT_EQ(test::read_file(file), "b1\n");
  // A missing parent folder fails with ENOENT and is not created.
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
  // The flag says this is the first member, so no comma goes before it.
  serialize_percent_field(a, true, 7);
  std::string b = "{\"x\":1";
  serialize_percent_field(b, false, 100);
  EXPECT_EQ(a, "{\"percent\":7");
  EXPECT_EQ(b, "{\"x\":1,\"percent\":100");
  // The save error puts a fixed Chinese prefix before the same OS error text.
  EXPECT_EQ(manifest_save_error(std::error_code(EACCES, std::system_category())),
            "保存环境清单失败：Permission denied (os error 13)");
}

TEST(Utf8, LossyReplacementAndTrimAndTail) {
  // The lone \xff and the unfinished \xe4\xb8 at the end each become a single U+FFFD.
  EXPECT_EQ(text::lossy_utf8("a\xff" "b\xe4\xb8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("汉字"), "汉字");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(text::trim_unicode("\xE3\x80\x80 /data \t\xE3\x80\x80"), "/data");
  // Counts are in code points, not bytes.
  EXPECT_EQ(text::tail_chars("ab汉字", 2), "汉字");
  EXPECT_EQ(text::tail_chars("ab", 5), "ab");
  // Excerpts of outside text: short whatever the bytes are.
  EXPECT_EQ(text::tail_excerpt("abcdef", 6), "abcdef");
  // Past the limit, the ellipsis itself takes one of the places: 6 allowed gives the ellipsis plus
  // the last 5 characters.
  EXPECT_EQ(text::tail_excerpt("abcdefg", 6), "\u2026cdefg");
  EXPECT_EQ(text::tail_excerpt("ab汉字", 3), "\u2026汉字");
  // Bytes that start no character count one each, so even a huge run of them gives a short
  // excerpt.
  EXPECT_EQ(text::tail_excerpt(std::string(100000, '\x80'), 6), "\u2026" + std::string(5, '\x80'));
  EXPECT_EQ(text::tail_excerpt("x\xE6\xB1", 2), "\u2026\xB1");
}

TEST(Utf8, TextDecodedInPiecesIsTheTextDecodedWhole) {
  // Characters of every length, cut anywhere, and the sequences that only look like a start.
  const std::vector<std::string> texts = {
      "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80" "c\xC3\xA9",
      "\xE2\x82" "x\xF0\x9F\x98",       // unfinished, then something else
      "\xF0\x9F\x98",                    // unfinished at the very end
      "\xED\xA0\x80\xED\x9F\xBF",        // a surrogate, then the last code point before them
      "\xF4\x90\x80\x80\xF4\x8F\xBF\xBF",  // past U+10FFFF, then U+10FFFF
      "\xE0\x80\xAF\xE0\xA0\x80\xC0\xAF\xC2",
      "\xff\xfe\x80\xBF\xF5",
  };
  for (const auto& whole : texts) {
    const std::string expected = text::lossy_utf8(whole);
    // Every pair of cuts a <= b splits the text into three pieces, some possibly empty, so each
    // multi-byte sequence is broken at each inner position.
    for (std::size_t a = 0; a <= whole.size(); ++a) {
      for (std::size_t b = a; b <= whole.size(); ++b) {
        text::LossyUtf8Stream stream;
        std::string out;
        std::string_view bytes(whole);
        stream.append(bytes.substr(0, a), out);
        stream.append(bytes.substr(a, b - a), out);
        stream.append(bytes.substr(b), out);
        // finish must turn an unfinished trailing sequence into what the whole-text decoder gives
        // for it.
        stream.finish(out);
        EXPECT_EQ(out, expected) << testing::PrintToString(whole) << " cut at " << a << " and " << b;
      }
    }
  }
}

namespace {

// Builds depth copies of open, then inner, then depth copies of close; nested(2, "[", "]") is
// "[[]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The read's error text, or "ok".
std::string read_outcome(std::string_view text) {
  try {
    json doc = read_json(text);
    ordered_json ordered = read_ordered_json(text);
    // A document that passed the limit is safe for the recursive walks of the JSON library.
    json copy = doc;
    EXPECT_EQ(copy, doc);
    // The dumps agree only when both readers kept the same members in the same order.
    EXPECT_EQ(ordered.dump(), doc.dump());
    return "ok";
  } catch (const json::exception& e) {
    // Exceptions that are not json::exception pass on to the test.
    return json_error_text(e);
  }
}

}  // namespace

TEST(BoundedReader, NestingLimitAndNumberRangeForEveryKindOfDocument) {
  // The error column is that of the first opening bracket past the limit.
  const std::string deep_text = "nesting deeper than 128 levels at line 1 column ";
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  // Each `{"k":` is 5 characters, so 128 of them plus `{}` make level 129 at column 128*5+1 = 641.
  // Each `[{"a":` is 6 characters and two levels, so level 129 opens pair 65 at column 385.
  // Overflowing numbers report the token's last character, and a 401-digit literal is quoted as an
  // ellipsis plus its last 39 digits.
  const Case cases[] = {
      {"arrays at the limit", nested(128, "[", "]"), "ok"},
      {"objects at the limit", nested(127, "{\"k\":", "}", "{}"), "ok"},
      {"arrays one past the limit", nested(129, "[", "]"), deep_text + "129"},
      {"objects one past the limit", nested(128, "{\"k\":", "}", "{}"), deep_text + "641"},
      {"a hundred thousand levels", nested(100000, "[", "]"), deep_text + "129"},
      {"mixed, unclosed", nested(50000, "[{\"a\":", ""), deep_text + "385"},
      {"deep below a shallow member", "{\"id\":1,\"x\":" + nested(200, "[", "]") + "}", deep_text + "140"},
      {"brackets inside strings do not nest", "[\"" + std::string(300, '[') + "\\\"{\"]", "ok"},
      {"past the limit on a later line", "{\n\"a\":\n" + nested(129, "[", "]") + "}", "nesting deeper than 128 levels at line 3 column 128"},
      {"number beyond double range", "{\"a\":\n 1e309}", "number overflow parsing '1e309' at line 2 column 6"},
      {"negative beyond range", "[-1e400]", "number overflow parsing '-1e400' at line 1 column 7"},
      {"integer literal beyond range", "[1" + std::string(400, '0') + "]",
       "number overflow parsing '\u2026" + std::string(39, '0') + "' at line 1 column 402"},
      {"tiny numbers are fine", "[1e-400, 1.7976931348623157e308]", "ok"},
      {"syntax errors keep the library's text", "{\"a\": }",
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 7"},
      {"trailing bytes", "{}x", "syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.name;

  // Every place that skips byte-order marks first reads through the same bounds.
  EXPECT_THROW(parse_manifest_text("\xEF\xBB\xBF" + nested(129, "[", "]")), json::parse_error);
}

// The library's message quotes the whole token it stopped in; the text keeps a short end of it.
TEST(ErrorTexts, LongTokensAreCutToAShortExcerpt) {
  // Each hostile value is read inside an object on the second line, then alone, then as an array
  // element.
  for (const auto& v : test::hostile_json_values()) {
    std::string outcome = read_outcome("{\"k\":\n " + v.text + "}");
    EXPECT_TRUE(test::is_short_refusal(outcome, v.description, 2)) << v.name << ": " << outcome.substr(0, 400);
    for (const std::string& text : {v.text, "[" + v.text + ",1]"}) {
      outcome = read_outcome(text);
      EXPECT_TRUE(test::is_short_refusal(outcome, v.description)) << v.name << ": " << outcome.substr(0, 400);
    }
  }
  // The 100-character string is quoted as an ellipsis plus its last 39 characters; the bad escape
  // ends at column 104.
  EXPECT_EQ(read_outcome("[\"" + std::string(100, 'a') + "\\q\"]"),
            "syntax error while parsing value - invalid string: forbidden character after backslash; last read: "
            "'\u2026" + std::string(37, 'a') + "\\q' at line 1 column 104");
  // Texts the library builds without a position, and other exceptions, pass unchanged.
  EXPECT_EQ(json_error_text(json::type_error::create(302, "type must be string, but is null", nullptr)),
            "type must be string, but is null");
  // Only library exceptions lose a bracketed prefix; other exceptions keep their text even when it
  // looks like one.
  EXPECT_EQ(json_error_text(std::runtime_error("[json.exception.x] y")), "[json.exception.x] y");
}

TEST(StorableJson, RefusesWhatTheReaderCouldNotTakeBack) {
  // Wraps a scalar depth times, in an object when i is even and in an array when i is odd.
  auto nested = [](std::size_t depth) {
    json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = i % 2 ? json::array({std::move(v)}) : json{{"k", std::move(v)}};
    return v;
  };
  EXPECT_EQ(json_nesting_depth(json(1)), 0u);
  // The levels are: the outer object, the array under "a", the object in it, and the array under
  // "b".
  EXPECT_EQ(json_nesting_depth(json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
  // Depth 128 must survive a round trip through the reader, which takes exactly that depth.
  for (std::size_t depth : {1u, 127u, 128u}) {
    auto text = to_storable_json(nested(depth));
    ASSERT_TRUE(text) << depth;
    EXPECT_EQ(read_json(*text), nested(depth));
  }
  EXPECT_EQ(to_storable_json(nested(129)), std::unexpected(std::string("nesting deeper than 128 levels")));
  // Depth is measured over the whole document: the outer object plus 128 levels makes 129.
  EXPECT_EQ(to_storable_json(json{{"a", 1}, {"deep", nested(128)}}).error(), "nesting deeper than 128 levels");
}

TEST(BoundedReader, KeepsMemberOrderValuesAndDuplicatesAsTheLibraryDoes) {
  // The duplicate "k" and the largest unsigned 64-bit number must come out as the library itself
  // reads them.
  const std::string text = R"({"b":[1,-2,3.5,"x",null,true,{"z":{}}],"a":{"k":1,"k":2},"c":18446744073709551615})";
  EXPECT_EQ(read_json(text), json::parse(text));
  EXPECT_EQ(read_ordered_json(text), ordered_json::parse(text));
  EXPECT_EQ(read_ordered_json(text).dump(), ordered_json::parse(text).dump());
}

TEST(BoundedReader, ObserverSeesContainersAndKeysAndCanStopTheRead) {
  // Records "{" or "[" at each container start, "." at each end, and each key name; the key "stop"
  // throws.
  struct Recorder final : JsonReadObserver {
    void container_start(bool object) override { events += object ? "{" : "["; }
    void container_end() override { events += "."; }
    void key(const std::string& key) override {
      if (key == "stop") throw std::runtime_error("stopped");
      events += key;
    }
    std::string events;
  } recorder;
  json doc = read_json(R"({"a":[1,{"b":2}],"c":{}})", &recorder);
  EXPECT_EQ(recorder.events, "{a[{b..c{..");
  EXPECT_EQ(doc["a"][1]["b"], 2);
  // An exception thrown by the observer leaves read_json with its own type.
  EXPECT_THROW(read_json(R"({"a":1,"stop":2})", &recorder), std::runtime_error);
}

namespace {

// Calls `visit` with the path (relative to the source tree) and text of every source file of
// the program, tests and benchmarks left out; answers how many there were.
std::size_t for_each_program_source(const std::function<void(const std::string&, const std::string&)>& visit) {
  namespace fs = std::filesystem;
  // KEMBRY_SOURCE_DIR is a compile definition naming the source tree.
  const fs::path source(KEMBRY_SOURCE_DIR);
  std::size_t files = 0;
  for (const char* folder : {"platform", "core", "system", "models", "engines", "pyenv", "runtime", "account",
                             "updater", "shells", "app"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      auto ext = entry.path().extension();
      // Only regular .cpp and .hpp files are counted and visited.
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++files;
      visit(fs::relative(entry.path(), source).string(), test::read_file(entry.path()));
    }
  }
  return files;
}

}  // namespace

// Every JSON text the program takes in goes through the bounded reader; a direct call of the
// library's readers elsewhere would bring unbounded nesting back.
TEST(BoundedReader, IsTheOnlyReaderInTheProgram) {
  // Matches calls such as json::parse( or basic_json<...>::from_cbor(, with spaces allowed around
  // ::.
  const std::regex direct(R"((json|nlohmann::basic_json<[^>]*>)\s*::\s*(parse|sax_parse|accept|from_\w+)\s*\()");
  std::vector<std::string> found;
  auto files = for_each_program_source([&](const std::string& path, const std::string& text) {
    // The bounded reader's own file is the one place allowed to call the library directly.
    if (path == "platform/json_text.cpp") return;
    for (std::sregex_iterator m(text.begin(), text.end(), direct), end; m != end; ++m) found.push_back(path + ": " + m->str());
  });
  // A walk that found no files would pass without checking anything, so the count has to be large.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(found, std::vector<std::string>{});
}

// The standard library's regex matcher recurses once per character of its input, so a long
// text from outside would overflow the stack; the program parses its small grammars directly.
TEST(OutsideText, NoRegexInTheProgram) {
  std::vector<std::string> found;
  auto files = for_each_program_source([&](const std::string& path, const std::string& text) {
    // A plain text search, so even a mention in a comment counts.
    if (text.find("<regex>") != std::string::npos || text.find("std::regex") != std::string::npos) found.push_back(path);
  });
  EXPECT_GT(files, 100u);
  EXPECT_EQ(found, std::vector<std::string>{});
}
