/*
 * Text checks on download addresses and response headers that share one host list from
 * hugging_face_hosts. Both the address rewrite and the response check compare hosts in lower case
 * against that list and split paths with split_path. Header numbers go through parse_u64_decimal,
 * which allows only a leading "+" and refuses overflow.
 */
#include "models/address_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "models/ascii.hpp"

namespace kembry::models {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // A path that is not absolute gives no segments. Otherwise empty pieces are kept: "/a//b/" gives
  // "a", "", "b", "".
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_hf_host(std::string_view host, const std::vector<std::string>& hf_hosts) {
  auto lower = ascii_lower(host);
  // Only the host is lower-cased, so a list entry is compared exactly as stored.
  return std::find(hf_hosts.begin(), hf_hosts.end(), lower) != hf_hosts.end();
}

}  // namespace

bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiply, so the sum cannot wrap. "18446744073709551615" is
    // accepted and "18446744073709551616" returns none at its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> hugging_face_hosts(std::string_view huggingface_origin) {
  std::vector<std::string> hosts = {"huggingface.co", "www.huggingface.co", "hf.co"};
  if (auto origin = platform::parse_web_url(huggingface_origin); origin && !origin->host.empty()) {
    const std::string& host = origin->host;
    for (auto name : {host, "www." + host}) {
      if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.push_back(name);
    }
  }
  return hosts;
}

std::expected<void, std::string> check_https_address(const platform::WebUrl& address) {
  if (address.scheme != "https") return std::unexpected(std::string("模型资源只允许使用 HTTPS 下载地址"));
  return {};
}

platform::WebUrl rewrite_hugging_face_address(platform::WebUrl address, const std::vector<std::string>& hf_hosts) {
  if (!address.has_authority || address.host.empty()) return address;
  if (!is_hf_host(address.host, hf_hosts)) return address;
  const std::string path = address.path;
  if (path.empty() || path.front() != '/') return address;
  auto segments = split_path(path);
  // The path needs an owner, a repository, "blob", a revision and a file: "/o/r/blob/main/m.gguf"
  // becomes "/o/r/resolve/main/m.gguf". Here "blob" is matched with its case as written.
  if (segments.size() < 5 || segments[2] != "blob") return address;

  std::string rewritten;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    rewritten += '/';
    rewritten += i == 2 ? std::string_view("resolve") : segments[i];
  }

  const std::string query = address.query.value_or("");
  bool has_download = false;
  // A "download" parameter with any value leaves the query as it is. Otherwise the parameter is
  // appended: "a=1" becomes "a=1&download=true".
  for (const auto& [name, value] : platform::form_decode(query)) has_download = has_download || name == "download";
  address.path = rewritten;
  if (!has_download) address.query = query.empty() ? "download=true" : query + "&download=true";
  return address;
}

std::expected<void, std::string> check_gguf_response(std::optional<std::string_view> content_type,
                                                     std::string_view final_address,
                                                     const std::vector<std::string>& hf_hosts) {
  std::optional<std::string> type;
  // An empty header, or one with control or non-ASCII bytes, counts as absent, so only the address
  // test below can flag a page.
  if (content_type && !content_type->empty() && is_visible_header_text(*content_type)) {
    type = ascii_lower(*content_type);
  }
  bool page = type && type->find("text/html") != std::string::npos;
  if (!page) {
    if (auto final_url = platform::parse_web_url(final_address);
        final_url && final_url->has_authority && is_hf_host(final_url->host, hf_hosts)) {
      const std::string path = ascii_lower(final_url->path);
      // The path is lower-cased first, so "/o/r/BLOB/x" is also a page, and three segments are
      // enough: "/o/r/tree" is refused.
      auto segments = split_path(path);
      page = segments.size() >= 3 && (segments[2] == "blob" || segments[2] == "tree");
    }
  }
  if (page) {
    return std::unexpected(fmt::format(
        "下载地址返回的是网页而不是 GGUF 文件（{}）。请使用 Hugging Face 文件下载地址，或直接粘贴文件的 resolve 链接。",
        type ? *type : std::string("网页响应")));
  }
  return {};
}

ContentRange parse_content_range(std::optional<std::string_view> header) {
  ContentRange out;
  if (!header || !is_visible_header_text(*header)) return out;
  std::string_view value = *header;
  if (!value.starts_with("bytes ")) return out;
  value.remove_prefix(6);
  out.start = parse_u64_decimal(value.substr(0, value.find('-')));
  auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    auto total = value.substr(slash + 1);
    out.total = parse_u64_decimal(total.substr(0, total.find('/')));
  }
  return out;
}

}  // namespace kembry::models
