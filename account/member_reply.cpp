/*
 * Turns raw member-service replies into the values the client acts on. Bodies are parsed
 * leniently, and anything unparseable becomes null, so the lookups below simply find nothing.
 * Success needs both a 2xx status and "ok": true. A failure is described by the reply's own
 * message or error text before the generic HTTP one.
 */
#include "account/member_reply.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace kembry::account {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A to Z are lowered; every other byte, UTF-8 included, passes through unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A member that is a non-empty text; an empty one says nothing and counts as absent.
std::optional<std::string> non_empty_text(const ordered_json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// It has no object check of its own and is called only on documents that member_reply_ok has
// already accepted.
std::string text_or_empty(const ordered_json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

ordered_json parse_member_reply(std::string_view body) {
  try {
    return read_ordered_json(body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool member_reply_ok(long status, const ordered_json& doc) {
  if (status < 200 || status > 299 || !doc.is_object()) return false;
  auto it = doc.find("ok");
  // The member must be a real Boolean: {"ok":"true"} or {"ok":1} with status 200 still fails.
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

std::string member_error_text(long status, std::string_view body) {
  auto doc = parse_member_reply(body);
  if (auto message = non_empty_text(doc, "message")) return *message;
  if (auto error = non_empty_text(doc, "error")) return *error;
  // A plain-text body, or {"message":""}, with status 502 ends here, with 502 in the text.
  return fmt::format("会员服务请求失败（HTTP {}）", status);
}

std::expected<ordered_json, std::string> captcha_challenge(long status, std::string_view body) {
  if (status < 200 || status > 299) return std::unexpected(member_error_text(status, body));
  ordered_json doc;
  try {
    doc = read_ordered_json(body);
  } catch (const std::exception&) {
    // Unlike the common path, an unparseable 2xx body gets a fixed format error rather than the
    // HTTP fallback.
    return std::unexpected("验证码服务返回格式错误");
  }
  if (!member_reply_ok(status, doc)) return std::unexpected(member_error_text(status, body));
  std::string image = text_or_empty(doc, "image_data");
  // The page puts the image into an img source; anything but inline image data (a remote
  // address that would report the user, a script URL) is dropped.
  if (!ascii_lower(image).starts_with("data:image/")) image.clear();
  // The default is 300 seconds, and a negative, fractional or non-numeric value keeps it: -5 gives
  // 300, and 60 gives 60.
  std::uint64_t expires_in = 300;
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    if (it->is_number_unsigned()) {
      expires_in = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  ordered_json out = ordered_json::object();
  out["challenge_id"] = text_or_empty(doc, "challenge_id");
  out["image_data"] = std::move(image);
  out["expires_in"] = expires_in;
  return out;
}

std::optional<std::string> login_refresh_token(const ordered_json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end()) return std::nullopt;
  return non_empty_text(*tokens, "refresh_token");
}

std::optional<std::string> rotated_refresh_token(const ordered_json& doc) {
  // The top-level token wins when both places carry one.
  if (auto top = non_empty_text(doc, "refresh_token")) return top;
  return login_refresh_token(doc);
}

bool error_text_ends_session(std::string_view error_text) {
  static constexpr std::array<std::string_view, 3> kCodes = {"refresh_invalid_or_revoked", "account_unavailable",
                                                             "unauthorized"};
  const auto lowered = ascii_lower(error_text);
  // This is a substring match: "Unauthorized access" ends the session, while the generic HTTP 401
  // fallback text does not.
  return std::any_of(kCodes.begin(), kCodes.end(),
                     [&](std::string_view code) { return lowered.find(code) != std::string::npos; });
}

}  // namespace kembry::account
