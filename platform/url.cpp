/*
 * Parses absolute web addresses into WebUrl. parse_web_url trims the input, drops tabs and line
 * breaks, and reads the scheme. Other schemes go to parse_generic, which hands Boost.URL the text
 * with forbidden bytes escaped. http and https are split by hand: userinfo, then parse_host, the
 * port check, normalise_path, and encode_component for each part. Every http(s) result is
 * serialised with WebUrl::text and parsed again by Boost.URL before it is returned.
 * resolve_web_url encodes the reference, lets Boost.URL resolve it against base.text(), and passes
 * the result back through parse_web_url so it gets the same normalisation. The rest are encoding
 * helpers and url_for_display.
 */
#include "platform/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kembry::platform {
namespace {

namespace urls = boost::urls;

// Byte arithmetic instead of the locale-dependent C functions, so the result never depends on the
// locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a byte that is_hex accepted: 'B' and 'b' both give 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (ascii_lower(c) - 'a' + 10); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Only these two get the browser-style handling below; ws, ftp and file go through parse_generic.
bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

enum class Set { path, query, fragment, userinfo };

// Control bytes, DEL, non-ASCII bytes, space, '"', '<' and '>' are encoded in every part. Each set
// adds the delimiters that would end or split its part: '?' and '#' in a path, '#' in a query or
// fragment, and '/', ';', '=' and '@' in user info.
bool needs_encoding(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>') return true;
  switch (set) {
    case Set::path:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}' || c == '^' || c == '|' || c == '\\' ||
             c == '[' || c == ']';
    case Set::query:
      return c == '#' || c == '\'' || c == '`' || c == '{' || c == '}' || c == '^' || c == '|' || c == '\\' ||
             c == '[' || c == ']';
    case Set::fragment:
      return c == '`' || c == '{' || c == '}' || c == '^' || c == '|' || c == '\\' || c == '[' || c == ']' ||
             c == '#';
    case Set::userinfo:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Browsers leave "{", "|" and a lone "%" alone; they are encoded here as well because the
// result must also be a valid RFC 3986 reference for Boost.URL and for curl.
std::string encode_component(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // A well-formed "%XX" escape is kept so encoded input is not encoded twice. A '%' without two
    // hex digits after it becomes "%25": "a%2Fb" stays as it is, "100%" becomes "100%25".
    if (c == '%') {
      if (i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
        out += '%';
      } else {
        out += "%25";
      }
      continue;
    }
    if (needs_encoding(c, set)) {
      // Upper-case hex: a space gives "%20", the byte 0xC3 gives "%C3".
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Malformed escapes such as "%zz" or a '%' at the end are copied literally. Decoded bytes are
    // not checked as UTF-8.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Matching ignores case and accepts "%2e" for '.', as browsers do, so "%2E" and ".%2e" also count
// as dot segments.
bool is_single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special address, from its first "/" on: dot segments resolved as browsers do.
std::string normalise_path(std::string_view raw) {
  // The input is the text from the first '/' after the host. No path at all becomes "/".
  if (raw.empty()) return "/";
  std::vector<std::string> out;
  std::size_t i = 1;  // raw begins with "/"
  while (true) {
    std::size_t slash = raw.find('/', i);
    bool last = slash == std::string_view::npos;
    std::string_view seg = raw.substr(i, last ? std::string_view::npos : slash - i);
    // ".." drops the previous segment but never climbs above the root. When the last segment is a
    // dot segment, an empty one is added so the path ends with '/'. So "/a/b/../c" gives "/a/c",
    // "/a/b/.." gives "/a/", and "/.." gives "/".
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      // Other segments are stored percent-encoded, so a "%2F" inside a segment stays "%2F" and
      // never becomes a separator.
      out.emplace_back(encode_component(seg, Set::path));
    }
    if (last) break;
    i = slash + 1;
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}

// Hosts whose last label is a number are IPv4 addresses to a browser, which also reads
// "0x7f.1" or "2130706433" as 127.0.0.1. Only the plain dotted form is accepted, so a host
// comparison can never be dodged by another spelling of the same address.
std::expected<bool, std::string> check_ipv4_form(std::string_view host) {
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // A host ending in '.' is judged by the label before that dot.
  if (last.empty() && dot != std::string_view::npos) {
    auto rest = host.substr(0, dot);
    auto d2 = rest.rfind('.');
    last = d2 == std::string_view::npos ? rest : rest.substr(d2 + 1);
  }
  // The last label decides: all digits or a "0x" prefix make the host an address, anything else a
  // domain name, which returns false.
  bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                   (last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x'));
  if (!numeric) return false;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    auto next = host.find('.', i);
    auto part = host.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || value > 255 ||
        (part.size() > 1 && part[0] == '0')) {
      return std::unexpected(fmt::format("unsupported IPv4 address form `{}`", host));
    }
    ++parts;
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  if (parts != 4) return std::unexpected(fmt::format("unsupported IPv4 address form `{}`", host));
  return true;
}

std::expected<std::string, std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected("invalid IPv6 address");
    // Boost.URL reprints the address in its canonical form, so different spellings of one IPv6
    // address give the same host text.
    auto v6 = urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!v6) return std::unexpected("invalid IPv6 address");
    return "[" + v6->to_string() + "]";
  }
  // The host is decoded before the checks, so an escaped forbidden byte such as "%2F" is still
  // refused. A double escape like "%252F" decodes to text with '%', which is refused as well.
  std::string host = percent_decode(raw);
  for (unsigned char c : host) {
    // Non-ASCII hosts are refused, not converted to another form.
    if (c >= 0x80) return std::unexpected("international domain names are not supported");
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return std::unexpected(fmt::format("invalid host `{}`", host));
    }
  }
  host = lower(host);
  auto v4 = check_ipv4_form(host);
  if (!v4) return std::unexpected(v4.error());
  return host;
}

// Tabs and line breaks are already gone, and the scheme is lower case. '%' is left as written, so
// existing escapes pass through unchanged.
std::expected<WebUrl, std::string> parse_generic(std::string scheme, std::string_view rest) {
  std::string text = scheme + ":";
  // Encode what RFC 3986 forbids but keep the delimiters so the structure survives.
  for (unsigned char c : rest) {
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      text += fmt::format("%{:02X}", c);
    } else {
      text += static_cast<char>(c);
    }
  }
  auto v = urls::parse_uri(text);
  if (!v) return std::unexpected(fmt::format("invalid URL: {}", v.error().message()));
  WebUrl u;
  u.scheme = std::move(scheme);
  u.has_authority = v->has_authority();
  u.userinfo = std::string(v->encoded_userinfo());
  // Only the host is lower-cased; user info, path, query and fragment keep their encoded text as
  // written.
  u.host = lower(v->encoded_host_address());
  if (v->has_port() && !v->port().empty()) u.port = v->port_number();
  u.path = std::string(v->encoded_path());
  if (v->has_query()) u.query = std::string(v->encoded_query());
  if (v->has_fragment()) u.fragment = std::string(v->encoded_fragment());
  return u;
}

}  // namespace

// An address without an authority has no "//", so "mailto:x" comes back as written. A query or
// fragment that is present but empty still prints its '?' or '#'.
std::string WebUrl::text() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Always uses "://", even for an address without an authority; user info, path, query and fragment
// are left out.
std::string WebUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::size_t i = 0;
  // A first byte that is not a letter means there is no scheme, so the input is treated as
  // relative.
  if (s.empty() || !is_alpha(s[0])) return std::unexpected("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // Anything before a ':' made only of scheme characters counts as a scheme, so "localhost:8080"
  // parses generically with scheme "localhost" and path "8080".
  if (i == s.size() || s[i] != ':') return std::unexpected("relative URL without a base");
  std::string scheme = lower(std::string_view(s).substr(0, i));
  std::string_view rest = std::string_view(s).substr(i + 1);
  if (!is_special(scheme)) return parse_generic(std::move(scheme), rest);

  // Query and fragment keep their backslashes; before them a backslash is a slash.
  std::size_t end_of_path = rest.find_first_of("?#");
  std::string head(rest.substr(0, end_of_path));
  std::replace(head.begin(), head.end(), '\\', '/');
  std::string_view tail = end_of_path == std::string_view::npos ? std::string_view() : rest.substr(end_of_path);

  std::size_t a = head.find_first_not_of('/');
  if (a == std::string::npos) return std::unexpected("empty host");
  std::size_t auth_end = head.find('/', a);
  std::string_view authority = std::string_view(head).substr(a, auth_end == std::string::npos ? std::string::npos : auth_end - a);
  std::string_view raw_path = auth_end == std::string::npos ? std::string_view() : std::string_view(head).substr(auth_end);

  WebUrl u;
  u.scheme = scheme;
  // The last '@' ends the user info, so "a@b@host" gives user info "a%40b". User info that is only
  // ":" is dropped.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto colon = info.find(':');
    u.userinfo = encode_component(info.substr(0, colon), Set::userinfo);
    if (colon != std::string_view::npos) u.userinfo += ":" + encode_component(info.substr(colon + 1), Set::userinfo);
    if (u.userinfo == ":") u.userinfo.clear();
    authority = authority.substr(at + 1);
  }
  std::string_view host_part = authority;
  std::string_view port_part;
  bool has_port = false;
  // After the closing ']' only ":port" may follow.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host_part = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid IPv6 address");
      has_port = true;
      port_part = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
    has_port = true;
  }
  auto host = parse_host(host_part);
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  // An empty port, as in "host:", is treated as absent. Leading zeros are accepted: "0080" gives
  // 80.
  if (has_port && !port_part.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), value);
    if (ec != std::errc() || p != port_part.data() + port_part.size() || value > 65535 ||
        !std::all_of(port_part.begin(), port_part.end(), is_digit)) {
      return std::unexpected("invalid port number");
    }
    if (value != default_port(scheme)) u.port = static_cast<std::uint16_t>(value);
  }
  u.path = normalise_path(raw_path);
  if (!tail.empty()) {
    auto hash = tail.find('#');
    // The query runs from after '?' up to '#'. A lone "?" gives an empty but present query, which
    // text() prints back as "?".
    if (tail.front() == '?') {
      u.query = encode_component(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                 Set::query);
    }
    if (hash != std::string_view::npos) u.fragment = encode_component(tail.substr(hash + 1), Set::fragment);
  }
  // Serialising and parsing again with Boost.URL guarantees that each returned http(s) address is
  // a valid RFC 3986 URI.
  const std::string text = u.text();
  if (auto check = urls::parse_uri(text); !check) {
    return std::unexpected(fmt::format("invalid URL: {}", check.error().message()));
  }
  return u;
}

std::expected<WebUrl, std::string> resolve_web_url(const WebUrl& base, std::string_view reference) {
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  std::string ref;
  for (char c : reference) {
    if (c != '\t' && c != '\n' && c != '\r') ref += c;
  }
  // A reference with a scheme of its own is absolute.
  std::size_t i = 0;
  // Scheme characters after a leading letter. A ':' right after them makes the reference absolute,
  // and it is parsed as a whole.
  while (i < ref.size() && (is_alpha(ref[i]) || (i > 0 && (is_digit(ref[i]) || ref[i] == '+' || ref[i] == '-' ||
                                                            ref[i] == '.')))) {
    ++i;
  }
  if (i > 0 && i < ref.size() && ref[i] == ':') return parse_web_url(ref);

  std::size_t end_of_path = ref.find_first_of("?#");
  std::string head = ref.substr(0, end_of_path);
  // Backslashes count as slashes only against an http(s) base, as in parse_web_url.
  if (is_special(base.scheme)) std::replace(head.begin(), head.end(), '\\', '/');
  std::string encoded;
  // The authority of a "//host/path" reference is checked again by parse_web_url below.
  encoded += encode_component(head, Set::path);
  if (end_of_path != std::string::npos) {
    std::string_view tail = std::string_view(ref).substr(end_of_path);
    auto hash = tail.find('#');
    if (tail.front() == '?') {
      encoded += "?" + encode_component(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                        Set::query);
    }
    if (hash != std::string_view::npos) encoded += "#" + encode_component(tail.substr(hash + 1), Set::fragment);
  }
  const std::string base_text = base.text();  // the view below points into it
  auto base_view = urls::parse_uri(base_text);
  if (!base_view) return std::unexpected(fmt::format("invalid base URL: {}", base_view.error().message()));
  auto ref_view = urls::parse_relative_ref(encoded);
  if (!ref_view) return std::unexpected(fmt::format("invalid relative URL: {}", ref_view.error().message()));
  urls::url dest;
  // Boost.URL applies the RFC 3986 merge, including dot segments, and writes the result into dest.
  if (auto r = urls::resolve(*base_view, *ref_view, dest); !r) {
    return std::unexpected(fmt::format("cannot resolve URL: {}", r.error().message()));
  }
  // The result is parsed again, so resolved addresses get the same host checks, port handling and
  // path rules as typed ones.
  return parse_web_url(std::string_view(dest.buffer().data(), dest.buffer().size()));
}

std::string encode_path_segment(std::string_view segment) {
  return urls::encode(segment, urls::pchars);
}

// Only unreserved characters stay literal and spaces become '+', so a literal '+' in the data
// becomes "%2B". Pairs keep their order, and no pairs give an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += urls::encode(name, urls::unreserved_chars, opt);
    out += '=';
    out += urls::encode(value, urls::unreserved_chars, opt);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // '+' is replaced before percent decoding, so "+" decodes to a space while "%2B" stays a
    // literal '+'.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  // Using <= also handles a trailing '&'; empty pieces are skipped and duplicates are kept in
  // order. "a=1&&b" gives (a, 1) and (b, "").
  while (i <= query.size()) {
    auto amp = query.find('&', i);
    auto piece = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode(piece), "");
      } else {
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

std::string url_for_display(std::string_view url) {
  // For a parsable address this keeps scheme, host, a non-default port and the normalised path.
  if (auto u = parse_web_url(url); u && u->has_authority) {
    std::string out = u->scheme + "://" + u->host;
    if (u->port) out += fmt::format(":{}", *u->port);
    return out + u->path;
  }
  std::string text(url.substr(0, url.find_first_of("?#")));
  if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    auto auth_end = text.find('/', scheme_end + 3);
    auto at = text.rfind('@', auth_end);
    if (at != std::string::npos && at > scheme_end) text.erase(scheme_end + 3, at + 1 - (scheme_end + 3));
  }
  return text;
}

}  // namespace kembry::platform
