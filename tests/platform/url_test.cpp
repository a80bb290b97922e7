#include "platform/url.hpp"

#include <gtest/gtest.h>

using namespace kembry::platform;

TEST(ParseWebUrl, NormalisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"HTTPS://HuggingFace.CO/a/b", "https://huggingface.co/a/b"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"  https://example.com/a\tb\n  ", "https://example.com/ab"},
      {"https:\\\\example.com\\a\\b?q=\\", "https://example.com/a/b?q=%5C"},
      {"https:example.com/x", "https://example.com/x"},
      {"https://example.com/a b/ü?x=a b#f g", "https://example.com/a%20b/%C3%BC?x=a%20b#f%20g"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/c", "https://example.com/c"},
      {"https://example.com/a/b/..", "https://example.com/a/"},
      {"https://example.com/a%2Fb/c", "https://example.com/a%2Fb/c"},  // an encoded slash stays
      {"https://example.com/100%", "https://example.com/100%25"},
      {"https://user:pw@example.com/x", "https://user:pw@example.com/x"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"https://127.0.0.1:4431/f?download=true", "https://127.0.0.1:4431/f?download=true"},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->text(), c.text) << c.input;
  }
}

TEST(ParseWebUrl, PartsAndOrigin) {
  auto u = parse_web_url("https://Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");
  auto other = parse_web_url("ftp://files.example.com/x");
  ASSERT_TRUE(other);  // parsed, so a caller can refuse it by its scheme
  EXPECT_EQ(other->scheme, "ftp");
}

TEST(ParseWebUrl, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://?x", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:8a/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://exa mple.com/", "invalid host `exa mple.com`"},
      {"https://bücher.example/", "international domain names are not supported"},
      // Other spellings of 127.0.0.1 that browsers accept would dodge host comparisons.
      {"https://2130706433/", "unsupported IPv4 address form `2130706433`"},
      {"https://0x7f.1/", "unsupported IPv4 address form `0x7f.1`"},
      {"https://127.000.0.1/", "unsupported IPv4 address form `127.000.0.1`"},
  };
  for (const auto& c : cases) {
    auto u = parse_web_url(c.input);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->text();
    EXPECT_EQ(u.error(), c.error) << c.input;
  }
}

TEST(ResolveWebUrl, References) {
  auto base = parse_web_url("https://huggingface.co/api/models/o/n/tree/main?recursive=true");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* text;
  } cases[] = {
      {"https://huggingface.co/api/x?cursor=abc", "https://huggingface.co/api/x?cursor=abc"},
      {"/api/models/o/n/tree/main?cursor=a%3D&p=2", "https://huggingface.co/api/models/o/n/tree/main?cursor=a%3D&p=2"},
      {"?cursor=2", "https://huggingface.co/api/models/o/n/tree/main?cursor=2"},
      {"next page", "https://huggingface.co/api/models/o/n/tree/next%20page"},
      {"../../x", "https://huggingface.co/api/models/o/x"},
      {"//other.example/p", "https://other.example/p"},
      {"HTTP://Evil.example/", "http://evil.example/"},
  };
  for (const auto& c : cases) {
    auto u = resolve_web_url(*base, c.ref);
    ASSERT_TRUE(u) << c.ref << ": " << u.error();
    EXPECT_EQ(u->text(), c.text) << c.ref;
  }
}

TEST(UrlEncoding, SegmentsAndForms) {
  EXPECT_EQ(encode_path_segment("refs/pr/1"), "refs%2Fpr%2F1");
  EXPECT_EQ(encode_path_segment("a b%c"), "a%20b%25c");
  EXPECT_EQ(encode_path_segment("Qwen2.5-7B_x"), "Qwen2.5-7B_x");
  EXPECT_EQ(form_encode({{"a b", "c&d=e"}, {"download", "true"}}), "a+b=c%26d%3De&download=true");
  auto pairs = form_decode("a+b=c%26d&&download=1&flag&bad=%zz");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a b", "c&d"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"download", "1"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"bad", "%zz"}));
}

TEST(UrlForDisplay, DropsSecrets) {
  EXPECT_EQ(url_for_display("https://user:token@host.example:8443/a/b?X-Amz-Signature=s#f"),
            "https://host.example:8443/a/b");
  EXPECT_EQ(url_for_display("https://host.example"), "https://host.example/");
  EXPECT_EQ(url_for_display("weird://u:p@h/x?secret"), "weird://h/x");
  EXPECT_EQ(url_for_display("not a url?token=1"), "not a url");
}
