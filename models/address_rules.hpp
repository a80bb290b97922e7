#pragma once
// Rules for model download addresses and the responses they bring: HTTPS only, Hugging Face
// file pages turned into their download address, web pages refused, Content-Range read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace kembry::models {

// The service's web host, the same with "www.", its short host, and the configured origin's
// host (a mirror or a test server) with its "www." form.
std::vector<std::string> hugging_face_hosts(std::string_view huggingface_origin);

std::expected<void, std::string> check_https_address(const platform::WebUrl& address);

// /owner/repo/blob/rev/path on a Hugging Face host becomes /owner/repo/resolve/rev/path with
// download=true added unless the query already names "download". Never fails.
platform::WebUrl rewrite_hugging_face_address(platform::WebUrl address, const std::vector<std::string>& hf_hosts);

// Refuses an HTML content type, and a final address that is a Hugging Face file or folder page
// (owner/name/blob/... or owner/name/tree/...). A folder named "blob" or "tree" deeper in a
// repository is an ordinary file path and passes.
std::expected<void, std::string> check_gguf_response(std::optional<std::string_view> content_type,
                                                     std::string_view final_address,
                                                     const std::vector<std::string>& hf_hosts);

struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};
ContentRange parse_content_range(std::optional<std::string_view> header);

// Header text usable as a value: visible ASCII and tabs only.
bool is_visible_header_text(std::string_view value);

// Decimal unsigned 64-bit number, an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace kembry::models
