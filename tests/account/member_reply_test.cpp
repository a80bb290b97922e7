// The success rule, error texts, captcha and session codes, as tables of service replies.
#include <gtest/gtest.h>

#include "account/member_reply.hpp"

using namespace kembry;
using namespace kembry::account;

// Success needs both a status from 200 to 299 inclusive and a JSON object whose ok member is the
// boolean true. A string "true", the number 1, an array holding such an object, HTML, an empty
// body, and statuses 199 and 300 all fail.
TEST(MemberReply, SuccessNeedsA2xxStatusAndOkAsTheBooleanTrue) {
  struct Case {
    long status;
    const char* body;
    bool ok;
  } cases[] = {
      {200, R"({"ok":true})", true},        {204, R"({"ok":true,"user":{}})", true},
      {299, R"({"ok":true})", true},        {300, R"({"ok":true})", false},
      {199, R"({"ok":true})", false},       {500, R"({"ok":true})", false},
      {200, R"({"ok":"true"})", false},     {200, R"({"ok":1})", false},
      {200, R"({"ok":false})", false},      {200, R"({})", false},
      {200, R"([{"ok":true}])", false},     {200, "<html>ok</html>", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_reply_ok(c.status, parse_member_reply(c.body)), c.ok) << c.status << " " << c.body;
  }
}

// The sources are tried in order: a string message, then a string error, then the fallback naming
// the HTTP status. A message that is not a string, or that is empty, passes to the next source.
// The HTML, empty and array bodies shown all get the fallback.
TEST(MemberReply, ErrorTextTakesMessageThenErrorThenTheHttpFallback) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  } cases[] = {
      {200, R"({"ok":false,"message":"用户名已存在"})", "用户名已存在"},
      {200, R"({"ok":false,"message":5,"error":"e"})", "e"},
      {401, R"({"error":"invalid_credentials"})", "invalid_credentials"},
      {200, R"({"ok":"true"})", "会员服务请求失败（HTTP 200）"},
      {404, "<html><body>Not Found</body></html>", "会员服务请求失败（HTTP 404）"},
      {200, "<html><body>Not Found</body></html>", "会员服务请求失败（HTTP 200）"},
      {502, "", "会员服务请求失败（HTTP 502）"},
      {500, R"(["message"])", "会员服务请求失败（HTTP 500）"},
      // An empty text says nothing; the next source speaks instead.
      {400, R"({"message":"","error":"bad_request"})", "bad_request"},
      {400, R"({"message":"","error":""})", "会员服务请求失败（HTTP 400）"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_error_text(c.status, c.body), c.text) << c.body;
}

TEST(MemberReply, CaptchaChallengeFieldsAndDefaults) {
  auto ok = captcha_challenge(200, R"({"ok":true,"challenge_id":"c1","image_data":"data:image/png;base64,iVBO",)"
                                   R"("expires_in":120,"extra":1})");
  ASSERT_TRUE(ok) << ok.error();
  // Only challenge_id, image_data and expires_in survive, in that order, and the extra member is
  // dropped.
  EXPECT_EQ(ok->dump(), R"({"challenge_id":"c1","image_data":"data:image/png;base64,iVBO","expires_in":120})");

  struct Case {
    const char* members;
    const char* image;
    std::uint64_t expires_in;
  } cases[] = {
      {R"("challenge_id":"c")", "", 300},
      {R"("expires_in":-5)", "", 300},
      {R"("expires_in":12.5)", "", 300},
      {R"("expires_in":"60")", "", 300},
      {R"("expires_in":0)", "", 0},
      {R"("expires_in":18446744073709551615)", "", 18446744073709551615ull},
      {R"("image_data":"DATA:image/gif;base64,R0lG")", "DATA:image/gif;base64,R0lG", 300},
      {R"("image_data":"https://tracker.example/pixel.png")", "", 300},
      {R"x("image_data":"javascript:alert(1)")x", "", 300},
      {R"("image_data":"data:text/html,<script>")", "", 300},
      {R"("image_data":7)", "", 300},
  };
  // expires_in falls back to 300 when it is negative, fractional, a string or absent, while 0 and
  // the largest 64-bit value pass unchanged. image_data is kept when it starts with data:image/,
  // with the data: part matched in any case. Other URLs, other data types and non-strings become
  // empty.
  for (const auto& c : cases) {
    auto r = captcha_challenge(200, std::string(R"({"ok":true,)") + c.members + "}");
    ASSERT_TRUE(r) << c.members;
    EXPECT_EQ((*r)["image_data"], c.image) << c.members;
    EXPECT_EQ((*r)["expires_in"].get<std::uint64_t>(), c.expires_in) << c.members;
  }
  // With only ok present, each member takes its default: an empty id, an empty image and 300.
  EXPECT_EQ(captcha_challenge(200, R"({"ok":true})")->dump(), R"({"challenge_id":"","image_data":"","expires_in":300})");
}

TEST(MemberReply, CaptchaFailures) {
  EXPECT_EQ(captcha_challenge(200, "<html>busy</html>").error(), "验证码服务返回格式错误");
  EXPECT_EQ(captcha_challenge(503, "<html>busy</html>").error(), "会员服务请求失败（HTTP 503）");
  EXPECT_EQ(captcha_challenge(429, R"({"message":"请求过于频繁"})").error(), "请求过于频繁");
  EXPECT_EQ(captcha_challenge(200, R"({"ok":false,"error":"captcha_disabled"})").error(), "captcha_disabled");
  // A 2xx body that is not JSON gets its own format text. A non-2xx status follows
  // member_error_text, so a message or error beats the fallback. A JSON array at 200 passes the
  // format check but not the success rule, so it gets the fallback.
  EXPECT_EQ(captcha_challenge(200, R"([1,2])").error(), "会员服务请求失败（HTTP 200）");
}

// The login's token must be a non-empty string at tokens.refresh_token, and a top-level
// refresh_token does not count there. The rotated token may sit at the top level or under tokens,
// and an empty one counts as none.
TEST(MemberReply, RefreshTokensAreNonEmptyTexts) {
  EXPECT_EQ(login_refresh_token(parse_member_reply(R"({"ok":true,"tokens":{"refresh_token":"r1"}})")), "r1");
  for (const char* body : {R"({"ok":true})", R"({"ok":true,"tokens":{"refresh_token":""}})",
                           R"({"ok":true,"tokens":{"refresh_token":5}})", R"({"ok":true,"tokens":"r1"})",
                           R"({"ok":true,"refresh_token":"top-level is not the login's place"})"}) {
    EXPECT_EQ(login_refresh_token(parse_member_reply(body)), std::nullopt) << body;
  }
  EXPECT_EQ(rotated_refresh_token(parse_member_reply(R"({"ok":true,"refresh_token":"r2"})")), "r2");
  EXPECT_EQ(rotated_refresh_token(parse_member_reply(R"({"ok":true,"tokens":{"refresh_token":"r3"}})")), "r3");
  EXPECT_EQ(rotated_refresh_token(parse_member_reply(R"({"ok":true,"access_token":"a","refresh_token":""})")),
            std::nullopt);
}

// A text ends the session when it holds refresh_invalid_or_revoked, account_unavailable or
// unauthorized anywhere, in any letter case. Spaces instead of underscores, the spelling
// unauthorised, an empty text and the HTTP fallbacks for 401 and 403 do not.
TEST(MemberReply, AnErrorTextEndsASessionWhenItCarriesACode) {
  struct Case {
    const char* text;
    bool ends;
  } cases[] = {
      {"refresh_invalid_or_revoked", true},
      {"REFRESH_INVALID_OR_REVOKED", true},
      {"登录已失效（Account_Unavailable）", true},
      {"token unauthorized by proxy", true},
      {"会员服务请求失败（HTTP 401）", false},
      {"会员服务请求失败（HTTP 403）", false},
      {"会员服务维护中，请稍后", false},
      {"refresh invalid or revoked", false},
      {"unauthorised", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text_ends_session(c.text), c.ends) << c.text;
}
