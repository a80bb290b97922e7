/*
 * Parses typed web addresses into Boost.URL objects the way browsers read them. parse_web_address
 * cleans whitespace, checks the scheme and, for special schemes, turns backslashes and any run of
 * slashes into "//". It then percent-encodes the bytes the strict parser refuses, parses, and
 * normalizes the result: lower-case host, port without leading zeros or its default value, and dot
 * segments resolved. When parsing fails, a short error text is picked by looking at the authority.
 * The smaller helpers encode path segments and form text, set paths without Boost's "/./" form,
 * and build origins.
 */
#include "models/url.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace kembry::models {
namespace urls = boost::urls;
namespace {

// Schemes that get the browser treatment: backslashes read as slashes, an authority forced, dot
// segments resolved, and a host required for all but "file".
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Writes one byte as "%" and two upper-case hex digits, high half first: a space (0x20) becomes
// "%20", byte 0xE9 becomes "%E9".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Any other scheme gets an empty view, which never equals the non-empty port value it is compared
// with, so no port is dropped as default for it.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// "." and ".." segments, also written with %2e as browsers accept them.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." in an absolute path; ".." at the root is ignored, and a dot segment at the
// end leaves a trailing slash. "/a/b/../c" gives "/a/c", "/a/." gives "/a/" and "/a/.." gives "/".
// A path not starting with "/" is returned unchanged.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  // Empty pieces, from "//" or a final "/", are kept as empty segments, so "/a/" stays "/a/".
  std::string_view rest = path.substr(1);
  bool trailing = false;
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only the last segment decides the trailing slash, so the flag is reset each round.
    trailing = false;
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else if (is_single_dot(seg)) {
      trailing = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  // When every segment was removed, the root slash is still needed.
  if (trailing || result.empty()) result += '/';
  return result;
}

}  // namespace

// Only A to Z change; bytes of 0x80 and above pass through, so UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<urls::url, std::string> parse_web_address(std::string_view input) {
  // Leading and trailing controls and spaces go, tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  // Input without a colon, or not starting with a letter, counts as relative and is refused.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(std::string("relative URL without a base"));
    }
  }
  bool special = false;
  for (auto s : kSpecialSchemes) special = special || scheme == s;

  std::string rest = text.substr(colon + 1);
  if (special) {
    auto end = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < end; ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
    std::size_t slashes = 0;
    while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
    rest = "//" + rest.substr(slashes);
  }

  // Escape what browsers escape (and what RFC 3986 forbids) so the strict parser accepts it.
  std::size_t authority_end = 0;
  if (rest.starts_with("//")) {
    authority_end = rest.find_first_of("/?#", 2);
    if (authority_end == std::string::npos) authority_end = rest.size();
  }
  std::string encoded;
  bool in_query = false, in_fragment = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    // Only the first "#" opens the fragment; later ones are escaped as "%23".
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      encoded += '#';
      continue;
    }
    // Only the first "?" outside the fragment opens the query; later ones stay literal.
    if (c == '?' && !in_query && !in_fragment && i >= authority_end) {
      in_query = true;
      encoded += '?';
      continue;
    }
    bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
                  c == '|' || c == '^' || c == '\\' || (c == '#' && in_fragment);
    // Brackets survive only in the authority, where they enclose an IPv6 literal.
    if ((c == '[' || c == ']') && i >= authority_end) escape = true;
    // A "%" without two hex digits after it becomes "%25": "100%" gives "100%25", while "%2F"
    // passes unchanged.
    if (c == '%' && !(i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2]))) escape = true;
    if (escape) {
      append_escaped(encoded, c);
    } else {
      encoded += static_cast<char>(c);
    }
  }

  const std::string full = scheme + ":" + encoded;
  auto parsed = urls::parse_uri(full);  // a view into `full`; copied into an owning url below
  if (!parsed) {
    // The error is guessed from the host and port after the last "@": a leading "[" means a bad
    // IPv6 literal, a non-digit after the last colon a bad port ("h:8a"), anything else a bad host
    // character.
    if (authority_end > 0) {
      auto authority = std::string_view(rest).substr(2, authority_end - 2);
      auto at = authority.rfind('@');
      auto hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
      if (!hostport.empty() && hostport.front() == '[') return std::unexpected(std::string("invalid IPv6 address"));
      auto pc = hostport.rfind(':');
      if (pc != std::string_view::npos) {
        for (char c : hostport.substr(pc + 1)) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid port number"));
        }
      }
      return std::unexpected(std::string("invalid domain character"));
    }
    return std::unexpected(std::string("invalid URL syntax"));
  }
  urls::url address = *parsed;

  if (special && scheme != "file") {
    if (!address.has_authority() || address.encoded_host().empty()) return std::unexpected(std::string("empty host"));
  }
  if (address.has_authority()) {
    if (address.host_type() == urls::host_type::name) {
      auto host = std::string(address.encoded_host());
      // A "%" here comes from escaped non-ASCII or forbidden bytes, which are refused rather than
      // decoded.
      if (host.find('%') != std::string::npos) return std::unexpected(std::string("invalid domain character"));
      address.set_encoded_host(ascii_lower(host));
    }
    if (address.has_port()) {
      auto port = std::string(address.port());
      std::size_t digits = 0;
      while (digits < port.size() && port[digits] == '0') ++digits;
      std::string_view significant = std::string_view(port).substr(digits);
      // Checking for more than five digits first keeps stoul from ever seeing a number too large
      // to convert.
      if (significant.size() > 5 || (!significant.empty() && std::stoul(std::string(significant)) > 65535)) {
        return std::unexpected(std::string("invalid port number"));
      }
      std::string value = significant.empty() && !port.empty() ? "0" : std::string(significant);
      if (port.empty() || value == default_port(scheme)) {
        address.remove_port();
      } else if (value != port) {
        address.set_port(value);
      }
    }
  }
  if (special) {
    auto path = remove_dot_segments(std::string(address.encoded_path()));
    if (path.empty()) path = "/";
    // Going through set_address_path keeps a lone "/" from being written as "/./".
    if (path != address.encoded_path()) set_address_path(address, path);
  }
  return address;
}

// Control bytes, DEL, non-ASCII and the listed characters, "/" and "%" among them, are escaped so
// the result is one segment: "a/b c" gives "a%2Fb%20c".
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool escape = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                  c == '`' || c == '{' || c == '}' || c == '/' || c == '%' || c == '\\';
    if (escape) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The c < 0x80 test keeps locale letters above ASCII escaped: "a b&c" gives "a+b%26c".
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Malformed escapes are kept as written: "%zz" stays "%zz" and "1%" stays "1%".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void set_address_path(urls::url& address, std::string_view encoded_path) {
  // An empty encoded path with the absolute flag yields a single "/".
  if (encoded_path == "/") {
    address.set_encoded_path("");
    address.set_path_absolute(true);
  } else {
    address.set_encoded_path(encoded_path);
  }
}

std::string address_origin(const urls::url_view& address) {
  // The port appears only when the address has one, so after parse_web_address a default port
  // never shows.
  std::string out = std::string(address.scheme()) + "://" + std::string(address.encoded_host_and_port());
  return out;
}

}  // namespace kembry::models
