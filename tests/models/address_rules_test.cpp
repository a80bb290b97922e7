/*
 * Tests the URL rules for model downloads. These cover the HTTPS-only check, the rewriting of
 * Hugging Face file pages into download addresses, refusing responses that are web pages, and
 * Content-Range parsing. A shared host list built from the default origin drives both the rewrite
 * and the response checks. The rewritten helper parses a string and returns the rewritten address
 * text.
 */
#include "models/address_rules.hpp"

#include <gtest/gtest.h>

#include "platform/url.hpp"

using namespace kembry;
using namespace kembry::models;

namespace {

const std::vector<std::string> kHosts = hugging_face_hosts("https://huggingface.co");

std::string rewritten(std::string_view text) {
  auto address = platform::parse_web_url(text);
  EXPECT_TRUE(address) << text;
  return rewrite_hugging_face_address(*address, kHosts).text();
}

}  // namespace

TEST(AddressRules, OnlyHttpsPasses) {
  // The scheme is compared without case, so "HTTPS" passes while http and ftp fail.
  EXPECT_TRUE(check_https_address(*platform::parse_web_url("HTTPS://h.example/x")));
  auto http = check_https_address(*platform::parse_web_url("http://h.example/x"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "模型资源只允许使用 HTTPS 下载地址");
  EXPECT_FALSE(check_https_address(*platform::parse_web_url("ftp://h.example/x")));
}

TEST(AddressRules, HuggingFaceFilePagesBecomeDownloads) {
  // A blob page with owner, repo, "blob", revision and file becomes "resolve". download=true is
  // added after any existing query, so "?x=1" becomes "?x=1&download=true".
  EXPECT_EQ(rewritten("https://huggingface.co/o/r/blob/main/model.gguf"),
            "https://huggingface.co/o/r/resolve/main/model.gguf?download=true");
  EXPECT_EQ(rewritten("https://hf.co/o/r/blob/main/sub/m.gguf?x=1"),
            "https://hf.co/o/r/resolve/main/sub/m.gguf?x=1&download=true");
  // An existing download parameter stops the append, even when its name is percent-encoded.
  EXPECT_EQ(rewritten("https://www.huggingface.co/o/r/blob/main/m.gguf?download=1"),
            "https://www.huggingface.co/o/r/resolve/main/m.gguf?download=1");
  EXPECT_EQ(rewritten("https://huggingface.co/o/r/blob/main/m.gguf?dow%6Eload=0"),
            "https://huggingface.co/o/r/resolve/main/m.gguf?dow%6Eload=0");
  // Untouched: four segments, "Blob", other hosts, tree pages.
  for (const char* same : {"https://huggingface.co/o/r/blob/main", "https://huggingface.co/o/r/Blob/main/m.gguf",
                           "https://example.com/o/r/blob/main/m.gguf", "https://huggingface.co/o/r/tree/main/x"}) {
    EXPECT_EQ(rewritten(same), same);
  }
}

TEST(AddressRules, ConfiguredOriginCountsAsHuggingFace) {
  // A configured origin adds its host and port, so localhost:4443 is rewritten like
  // huggingface.co.
  auto hosts = hugging_face_hosts("https://localhost:4443");
  auto address = *platform::parse_web_url("https://localhost:4443/o/r/blob/main/m.gguf");
  EXPECT_EQ(rewrite_hugging_face_address(address, hosts).text(),
            "https://localhost:4443/o/r/resolve/main/m.gguf?download=true");
}

TEST(AddressRules, WebPagesAreRefused) {
  const std::string tail = "）。请使用 Hugging Face 文件下载地址，或直接粘贴文件的 resolve 链接。";
  // The content type appears lowercased in the message. With no usable content type, a blob or
  // tree page on a known host is reported as "网页响应". A tree page is refused even with a binary
  // content type.
  auto html = check_gguf_response("Text/HTML; charset=UTF-8", "https://cdn.example/x", kHosts);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "下载地址返回的是网页而不是 GGUF 文件（text/html; charset=utf-8" + tail);
  auto blob = check_gguf_response(std::nullopt, "https://huggingface.co/o/r/blob/main/m.gguf", kHosts);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "下载地址返回的是网页而不是 GGUF 文件（网页响应" + tail);
  EXPECT_FALSE(check_gguf_response("", "https://huggingface.co/o/r/tree/main", kHosts));
  EXPECT_FALSE(check_gguf_response("application/octet-stream", "https://HF.CO/o/r/Tree/main", kHosts));
  // A non-ASCII content type counts as none.
  auto odd = check_gguf_response("text/\xe4html", "https://huggingface.co/o/r/blob/x/y", kHosts);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("网页响应"), std::string::npos);
}

TEST(AddressRules, FoldersNamedBlobOrTreeInsideARepositoryStillDownload) {
  // Only the third path segment on a known host counts, so deeper "blob" or "tree" folders and
  // other hosts pass.
  for (const char* ok : {"https://huggingface.co/o/r/resolve/main/tree/config.json",
                         "https://huggingface.co/o/r/resolve/main/blob/x.bin", "https://cdn.example/o/r/blob/m.gguf",
                         "https://example.com/tree/x"}) {
    EXPECT_TRUE(check_gguf_response("application/octet-stream", ok, kHosts)) << ok;
  }
}

TEST(AddressRules, ContentRange) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> start, total;
  } cases[] = {
      {"bytes 1000-4999/5000", 1000, 5000},
      {"bytes 1000-4999/*", 1000, std::nullopt},
      {"bytes +7-9/+10", 7, 10},
      {"Bytes 1-2/3", std::nullopt, std::nullopt},
      {"bytes=1-2/3", std::nullopt, std::nullopt},
      {"bytes x-2/3", std::nullopt, 3},
      {"bytes 18446744073709551616-1/2", std::nullopt, 2},
      {"bytes 5", 5, std::nullopt},
      {"bytes 1-2/3/4", 1, 3},
      {"bytes 1-2/3\x01", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_content_range(c.header);
    EXPECT_EQ(r.start, c.start) << c.header.value_or("(none)");
    EXPECT_EQ(r.total, c.total) << c.header.value_or("(none)");
  }
}
