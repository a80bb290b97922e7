#pragma once
// Web addresses: parsing with the WHATWG rules that the download and listing code relies on,
// resolving references, and percent and form encoding (on Boost.URL, kept out of this header).
//
// Safety rules (which host, which scheme, which path prefix) are decided on the parsed parts
// or the serialised text of `WebUrl`, never on a decoded path: "%2F" and "%2e%2e" stay encoded.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kembry::platform {

struct WebUrl {
  std::string scheme;                   // lower case, without ":"
  std::string userinfo;                 // "user:password" as written, empty for none
  std::string host;                     // lower case; an IPv6 address in brackets
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // percent-encoded; "/" at least for http(s)
  std::optional<std::string> query;     // without "?", percent-encoded
  std::optional<std::string> fragment;  // without "#"
  bool has_authority = true;            // false for "mailto:x"-style addresses

  std::string text() const;    // the serialised address, ASCII only
  std::string origin() const;  // "https://host[:port]"
};

// An absolute address, parsed as a browser's address bar does for http and https: outer
// C0 controls and spaces trimmed, tabs and line breaks dropped, "\" read as "/", scheme and
// host lower-cased, the default port dropped, an empty path made "/", dot segments resolved,
// spaces and non-ASCII percent-encoded. Other schemes parse generically (so a caller can
// refuse them by scheme). The error names the fault ("relative URL without a base", ...).
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// `reference` (absolute, or relative such as "/next?page=2" or "?cursor=x") against `base`.
std::expected<WebUrl, std::string> resolve_web_url(const WebUrl& base, std::string_view reference);

// Percent-encodes everything but unreserved characters and the other path characters except
// "/" and "%": the text stays one segment.
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded: "a=b&c=d", spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits at "&" and each pair at its first "=", decodes "+" and percent escapes; empty pieces
// are skipped. Undecodable escapes stay as written.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The address for a message: without user info, query and fragment (they may carry tokens).
// Works on any text; an unparsable one is cut at its first "?" or "#".
std::string url_for_display(std::string_view url);

}  // namespace kembry::platform
