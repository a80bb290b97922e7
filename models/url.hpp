#pragma once
// Web addresses as browsers read them, on top of Boost.URL: scheme and host in lower case,
// "\" read as "/" in special addresses, default ports dropped, an empty path made "/", spaces
// and non-ASCII bytes percent-encoded. Safety decisions never rely on normalize(), which
// would decode %2F inside paths.
#include <boost/url.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace kembry::models {

// An absolute address; the error is a short English description ("empty host", ...).
std::expected<boost::urls::url, std::string> parse_web_address(std::string_view text);

// Percent-encoding of one path segment: the URL standard's path-segment set ("/" and "%"
// included) plus "\" as for special schemes.
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded: space as "+", all but alphanumerics and "*-._" escaped.
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);

// Sets an already encoded path. Boost.URL 1.81 writes "/" as "/./"; this does not.
void set_address_path(boost::urls::url& address, std::string_view encoded_path);

// "scheme://host[:port]" of a parsed address.
std::string address_origin(const boost::urls::url_view& address);

// ASCII lower case.
std::string ascii_lower(std::string_view text);

}  // namespace kembry::models
