#pragma once
// What the core reads in the member service's replies: the success rule, the error text, the
// captcha, the refresh tokens and the codes that end a stored session. Pure; no I/O.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"

namespace kembry::account {

// The body as JSON; a body that is not valid JSON counts as null.
ordered_json parse_member_reply(std::string_view body);

// Status 200 to 299 and an object whose "ok" is the Boolean true.
bool member_reply_ok(long status, const ordered_json& doc);

// "message" when it is a non-empty text, else "error" likewise, else the HTTP fallback.
std::string member_error_text(long status, std::string_view body);

// CaptchaChallenge {challenge_id, image_data, expires_in} from a captcha reply, or its error
// text. An image that is not a data:image/ address is passed on as the empty text.
std::expected<ordered_json, std::string> captcha_challenge(long status, std::string_view body);

// The non-empty text at /tokens/refresh_token of a login reply.
std::optional<std::string> login_refresh_token(const ordered_json& doc);

// A rotated refresh token in a refresh reply: "refresh_token" at the top level or under
// "tokens", when it is a non-empty text.
std::optional<std::string> rotated_refresh_token(const ordered_json& doc);

// True when a failed refresh's error text ends the stored session: it contains, in any letter
// case, refresh_invalid_or_revoked, account_unavailable or unauthorized. The status code plays
// no part: a proxy's 401 page says nothing about the token, a service's code word does.
bool error_text_ends_session(std::string_view error_text);

}  // namespace kembry::account
