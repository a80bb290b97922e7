// The member commands against a loopback HTTPS member service: requests as the service sees
// them, replies and error texts as the page sees them, and the sealed credential on disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/member_client.hpp"
#include "account/member_http.hpp"
#include "platform/json_text.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace std::chrono_literals;
using account::MemberClient;
using test::FakeServer;
using test::Response;
namespace fs = std::filesystem;

namespace {

// The reply's refresh token ref-1 is what the login stores, and the whole document is what the
// page must receive byte for byte.
constexpr const char* kLoginReply =
    R"({"ok":true,"user":{"userid":7,"username":"alice","email":""},)"
    R"("tokens":{"access_token":"acc-1","refresh_token":"ref-1","expires_in":900}})";

// The fixture cleans the environment and sets up a fake HTTPS server and a temporary folder.
// store() and client() build fresh objects on each call, so every command sees only what is on
// disk, as a new process would.
class MemberService : public ::testing::Test {
 protected:
  test::ScopedCleanEnvironment clean_env;
  FakeServer fake;
  test::TempDir dir;

  // The protector built in store() reads this file. It is written once so that every store in a
  // test sees the same contents.
  MemberService() { test::write_file(dir / "machine-id", "5d1f0c2e9a7b4c3d8e6f1a2b3c4d5e6f\n"); }

  account::CredentialStore store() const {
    return account::CredentialStore(
        dir / "config", std::make_shared<platform::FileKeyProtector>(platform::FileKeyProtectorOptions{
                            dir / "data" / "Kembry" / "credential.key", dir / "machine-id", 1000}));
  }
  fs::path file() const { return dir / "config" / "Kembry" / "auth.dpapi"; }
  // An empty base means the fake's HTTPS URL, and passing fake.http_url gives a plain-HTTP base
  // instead. The fake's CA file is trusted so the TLS handshake succeeds.
  MemberClient client(std::string base = {}, std::chrono::milliseconds timeout = 30s) const {
    return MemberClient({.base = base.empty() ? fake.url("/api/member") : base,
                         .timeout = timeout,
                         .extra_ca_file = fake.ca_file().string()},
                        store());
  }
  void store_token(const std::string& token) { ASSERT_TRUE(store().save_stored_auth(token)); }
  std::string stored_token() const {
    auto loaded = store().load_stored_auth();
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded || !*loaded) return "<none>";
    return (*loaded)->refresh_token;
  }
  // Expects exactly one request to the path. With none, an empty record is returned so the later
  // checks fail instead of indexing past the end.
  test::RecordedRequest only_request(std::string_view path) const {
    auto seen = fake.requests_to(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    return seen.empty() ? test::RecordedRequest{} : seen[0];
  }
};

// The compact form lets replies be compared as plain strings.
std::string dump(const ordered_json& value) { return to_compact_json(value); }

}  // namespace

TEST_F(MemberService, CaptchaChallengeAndItsFailures) {
  fake.route("/api/member/captcha.php",
             Response::json(R"({"ok":true,"challenge_id":"ch-9","image_data":"data:image/png;base64,iVBORw0K",)"
                            R"("expires_in":-5})"));
  // expires_in of -5 becomes 300 by the same rules as the reply table.
  auto r = client().get_captcha();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"challenge_id":"ch-9","image_data":"data:image/png;base64,iVBORw0K","expires_in":300})");
  auto seen = only_request("/api/member/captcha.php");
  // The captcha request is a bare GET with neither a User-Agent nor an Authorization header.
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);

  fake.route("/api/member/captcha.php", Response::json(R"({"ok":true,"image_data":"https://t.example/p.png"})"));
  // A non-data image URL is blanked, and the missing id becomes empty.
  EXPECT_EQ(dump(*client().get_captcha()), R"({"challenge_id":"","image_data":"","expires_in":300})");
  fake.route("/api/member/captcha.php", Response::text(200, "<html>维护中</html>", "text/html"));
  EXPECT_EQ(client().get_captcha().error(), "验证码服务返回格式错误");
  fake.route("/api/member/captcha.php", Response::text(503, "<html>维护中</html>", "text/html"));
  EXPECT_EQ(client().get_captcha().error(), "会员服务请求失败（HTTP 503）");
  fake.route("/api/member/captcha.php", {.body = test::Body::bytes(R"({"ok":true,"challenge_id":"c"})"),
                                         .cut_after = 5});
  // cut_after ends the body after 5 bytes, so reading fails. That failure gets the captcha-reading
  // prefix rather than a format or HTTP text.
  auto cut = client().get_captcha();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("读取验证码响应失败：")) << cut.error();
}

TEST_F(MemberService, RegisterSendsTheArgumentsUnchangedInNameOrder) {
  fake.route("/api/member/register.php", Response::json(R"({"ok":true,"user":{"username":" Bob "}})"));
  account::RegisterRequest request{.username = " Bob ",
                                   .password = "p\"w 1",
                                   .confirm_password = "p\"w 2",
                                   .email = "bob@example.org",
                                   .challenge_id = "ch-9",
                                   .captcha = "AbC"};
  auto r = client().register_member(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"ok":true,"user":{"username":" Bob "}})");
  auto seen = only_request("/api/member/register.php");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // Members go out sorted by name, not in the struct's order, and every value is sent unchanged:
  // the spaces around Bob, the escaped quote, and two different passwords. So the client does not
  // compare the password with its confirmation.
  EXPECT_EQ(seen.body,
            R"({"captcha":"AbC","challenge_id":"ch-9","confirm_password":"p\"w 2","email":"bob@example.org",)"
            R"("password":"p\"w 1","username":" Bob "})");
  EXPECT_FALSE(fs::exists(file())) << "registration never touches the credential";

  fake.route("/api/member/register.php",
             Response::json(R"({"ok":false,"error":"captcha_invalid","message":"验证码错误"})", 400));
  // The error text rules hold here too: a non-empty message beats error, and an empty message
  // passes to error.
  EXPECT_EQ(client().register_member(request).error(), "验证码错误");
  fake.route("/api/member/register.php", Response::json(R"({"ok":false,"message":"","error":"email_taken"})", 409));
  EXPECT_EQ(client().register_member(request).error(), "email_taken");
}

TEST_F(MemberService, LoginStoresTheRefreshTokenSealed) {
  fake.route("/api/member/login.php", Response::json(kLoginReply));
  auto r = client().login("alice", "correct horse");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), kLoginReply) << "the service's document reaches the page unchanged";
  // The login body is sorted by name, so password comes before username. The stored token is
  // ref-1, and neither it nor the password shows in the sealed file.
  EXPECT_EQ(only_request("/api/member/login.php").body, R"({"password":"correct horse","username":"alice"})");
  EXPECT_EQ(stored_token(), "ref-1");
  auto sealed = test::read_file(file());
  EXPECT_EQ(sealed.find("ref-1"), std::string::npos);
  EXPECT_EQ(sealed.find("correct horse"), std::string::npos);
}

TEST_F(MemberService, RefusedOrTokenlessLoginLeavesTheEarlierCredentialAsItWas) {
  store_token("earlier");
  const auto before = test::read_file(file());
  struct Case {
    Response reply;
    const char* text;
  } cases[] = {
      {Response::json(R"({"ok":false,"error":"invalid_credentials","message":"用户名或密码错误"})", 401),
       "用户名或密码错误"},
      {Response::json(R"({"ok":true,"user":{"username":"alice"}})"), "登录成功，但服务器没有返回 Refresh Token"},
      {Response::json(R"({"ok":true,"tokens":{"access_token":"a","refresh_token":""}})"),
       "登录成功，但服务器没有返回 Refresh Token"},
      {Response::json(R"({"ok":true,"tokens":{"refresh_token":42}})"), "登录成功，但服务器没有返回 Refresh Token"},
      {Response::json(R"({"ok":"true","tokens":{"refresh_token":"r"}})"), "会员服务请求失败（HTTP 200）"},
      {Response::text(502, "<html>Bad Gateway</html>", "text/html"), "会员服务请求失败（HTTP 502）"},
  };
  // Every failure leaves the sealed file byte for byte as before, including a 2xx reply with a
  // missing, empty or numeric refresh token. A string "true" for ok is not success, so that row
  // gets the HTTP fallback rather than the missing-token text.
  for (auto& c : cases) {
    fake.route("/api/member/login.php", c.reply);
    auto r = client().login("alice", "pw");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(test::read_file(file()), before) << c.text;
  }
}

TEST_F(MemberService, ProfileSendsTheBearerToken) {
  fake.route("/api/member/me.php", Response::json(R"({"ok":true,"user":{"username":"alice","userid":7}})"));
  auto r = client().me("acc-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"ok":true,"user":{"username":"alice","userid":7}})");
  auto seen = only_request("/api/member/me.php");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("Authorization"), "Bearer acc-1");

  fake.route("/api/member/me.php", Response::json(R"({"ok":false,"error":"unauthorized"})", 401));
  EXPECT_EQ(client().me("stale").error(), "unauthorized");
  // A reading failure is the client's own text, with no prefix of this command.
  fake.route("/api/member/me.php", {.body = test::Body::bytes(R"({"ok":true,"user":{}})"), .cut_after = 3});
  auto cut = client().me("acc-1");
  ASSERT_FALSE(cut);
  // Only the start of the text is checked, and the access token must not appear anywhere in it.
  EXPECT_TRUE(cut.error().starts_with("error reading the response body from ")) << cut.error();
  EXPECT_EQ(cut.error().find("acc-1"), std::string::npos);
  // A token that would split the header is refused before sending, and not echoed.
  auto split = client().me("acc-9\r\nX-Injected: 1");
  ASSERT_FALSE(split);
  // The refused token gets the profile command's prefix, unlike the reading failure above, and the
  // error leaves the token out.
  EXPECT_TRUE(split.error().starts_with("获取会员资料失败：")) << split.error();
  EXPECT_EQ(split.error().find("acc-9"), std::string::npos);
}

TEST_F(MemberService, RefreshSendsTheStoredTokenAndKeepsARotatedOne) {
  // Without a stored token, refresh fails at once and sends nothing.
  EXPECT_EQ(client().refresh().error(), "本机没有保存登录凭证");
  EXPECT_EQ(fake.total_requests(), 0u);

  store_token("ref-1");
  fake.route("/api/member/refresh.php", Response::json(R"({"ok":true,"access_token":"acc-2","user":{}})"));
  auto r = client().refresh();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"ok":true,"access_token":"acc-2","user":{}})");
  EXPECT_EQ(only_request("/api/member/refresh.php").body, R"({"refresh_token":"ref-1"})");
  // A reply without a refresh token leaves the stored one as it was.
  EXPECT_EQ(stored_token(), "ref-1");

  fake.route("/api/member/refresh.php",
             Response::json(R"({"ok":true,"access_token":"acc-3","refresh_token":"ref-2","user":{}})"));
  ASSERT_TRUE(client().refresh());
  // A top-level refresh_token in the reply replaces the stored credential.
  EXPECT_EQ(stored_token(), "ref-2");

  // member_refresh never clears, whatever the service says.
  fake.route("/api/member/refresh.php", Response::json(R"({"ok":false,"error":"refresh_invalid_or_revoked"})", 401));
  EXPECT_EQ(client().refresh().error(), "refresh_invalid_or_revoked");
  EXPECT_EQ(stored_token(), "ref-2");

  store_token("");
  // A stored empty token gets the same text as having no credential at all.
  EXPECT_EQ(client().refresh().error(), "本机没有保存登录凭证") << "an empty token is no credential";
}

TEST_F(MemberService, LogoutRevokesAndAlwaysEndsTheLocalSession) {
  // Nothing stored: nothing to revoke, nothing sent.
  auto none = client().logout("acc-1");
  // With nothing stored there is nothing to revoke, so the result is a null success and no request
  // is sent.
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(fake.total_requests(), 0u);

  fake.route("/api/member/logout.php", Response::json(R"({"ok":false})"));
  store_token("ref-1");
  auto ok = client().logout("acc-1");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null()) << "2xx is enough; the body is not looked at";
  auto seen = only_request("/api/member/logout.php");
  // The stored refresh token goes in the body and the given access token in a bearer header, and
  // afterwards the file is gone.
  EXPECT_EQ(seen.body, R"({"refresh_token":"ref-1"})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer acc-1");
  EXPECT_FALSE(fs::exists(file()));

  store_token("ref-2");
  fake.clear_log();
  // Passing nullopt for the access token means no Authorization header at all.
  ASSERT_TRUE(client().logout(std::nullopt));
  EXPECT_EQ(only_request("/api/member/logout.php").header("Authorization"), std::nullopt);

  // A refusing or unreachable service is reported, but cannot keep the user signed in.
  fake.route("/api/member/logout.php", Response::json(R"({"ok":false,"error":"server_error"})", 500));
  store_token("ref-3");
  // A 500 reply is reported with a fixed text rather than the body's error, and the file is
  // removed all the same.
  EXPECT_EQ(client().logout("acc-1").error(), "服务器退出登录失败，请检查网络后重试");
  EXPECT_FALSE(fs::exists(file()));

  store_token("ref-4");
  // A plain-HTTP base fails with the logout request prefix and still clears the file.
  auto unreachable = client(fake.http_url("/api/member")).logout("acc-1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("退出登录请求失败：")) << unreachable.error();
  EXPECT_FALSE(fs::exists(file()));

  // A credential that no longer opens is removed too, and the reason reported.
  test::write_file(file(), "damaged");
  fake.clear_log();
  // A file that does not decrypt gives the decrypt text and is removed. No request goes out, since
  // there is no token to send.
  EXPECT_EQ(client().logout("acc-1").error(), "Windows DPAPI 解密登录凭证失败");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(fake.total_requests(), 0u);
}

TEST_F(MemberService, LoadSessionClearsWhenTheErrorTextCarriesACode) {
  auto nothing = client().load_session();
  ASSERT_TRUE(nothing) << nothing.error();
  // Nothing stored gives a null session and no request.
  EXPECT_TRUE(nothing->is_null());
  EXPECT_EQ(fake.total_requests(), 0u);

  store_token("ref-1");
  fake.route("/api/member/refresh.php", Response::json(R"({"ok":true,"access_token":"acc-2","user":{"userid":7}})"));
  auto restored = client().load_session();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(dump(*restored), R"({"ok":true,"access_token":"acc-2","user":{"userid":7}})");

  // The error text decides, whatever the status: a code word in it clears the credential, a
  // proxy's page or a plain message keeps it.
  struct Body {
    std::string body;
    bool is_json;
    const char* text;  // nullptr: the HTTP fallback text
    bool clears;
  } bodies[] = {
      {"<html>401 Authorization Required</html>", false, nullptr, false},
      {"", false, nullptr, false},
      {R"({"ok":false,"message":"会员服务维护中，请稍后"})", true, "会员服务维护中，请稍后", false},
      {R"({"ok":false,"error":"REFRESH_INVALID_OR_REVOKED","message":"登录已失效"})", true, "登录已失效", false},
      {R"({"ok":false,"error":"Refresh_Invalid_Or_Revoked"})", true, "Refresh_Invalid_Or_Revoked", true},
      {R"({"ok":false,"message":"服务繁忙 refresh_invalid_or_revoked"})", true, "服务繁忙 refresh_invalid_or_revoked",
       true},
      {R"({"ok":false,"error":"account_unavailable"})", true, "account_unavailable", true},
      {R"({"ok":false,"message":"Unauthorized"})", true, "Unauthorized", true},
  };
  // Each of the six statuses is paired with each of the eight bodies, with ref-1 stored afresh
  // every time, so the table runs 48 times. The clears column says whether the file must be gone
  // afterwards.
  for (int status : {200, 400, 401, 403, 502, 503}) {
    for (const auto& b : bodies) {
      store_token("ref-1");
      fake.route("/api/member/refresh.php", b.is_json ? Response::json(b.body, status)
                                                      : Response::text(status, b.body, "text/html"));
      auto r = client().load_session();
      // For example, the HTML body at 502 expects the fallback naming 502, which holds no code, so
      // the file stays. The REFRESH_INVALID_OR_REVOKED row keeps the file because its non-empty
      // message wins over error and carries no code.
      const std::string expected = b.text ? b.text : fmt::format("会员服务请求失败（HTTP {}）", status);
      const auto label = fmt::format("{} {}", status, b.body);
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), expected) << label;
      EXPECT_EQ(fs::exists(file()), !b.clears) << label;
    }
  }

  // A transport failure is never a verdict on the token.
  store_token("ref-1");
  auto offline = client(fake.http_url("/api/member")).load_session();
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("刷新登录状态失败：")) << offline.error();
  // The stored token is unchanged after a failure to reach the service.
  EXPECT_EQ(stored_token(), "ref-1");

  // A credential that does not open stays for the user to replace by logging in.
  test::write_file(file(), "damaged");
  fake.clear_log();
  EXPECT_EQ(client().load_session().error(), "Windows DPAPI 解密登录凭证失败");
  // Unlike logout, load_session keeps a file that does not decrypt and sends nothing.
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(fake.total_requests(), 0u);
}

TEST_F(MemberService, PlainHttpBaseFailsEveryCommandAtSending) {
  store_token("ref-secret");
  fake.route_prefix("/api/member/", Response::json(R"({"ok":true})"));
  auto http = client(fake.http_url("/api/member"));
  struct Case {
    const char* prefix;
    // The results are gathered while the table is built, so all five commands have run before any
    // check. Each must fail with its own prefix, no secret may appear in any error, no request may
    // reach the server, and the stored token must remain.
    core::CommandResult result;
  } cases[] = {
      {"获取验证码失败：", http.get_captcha()},
      {"注册请求失败：", http.register_member({.username = "u", .password = "pw-secret"})},
      {"登录请求失败：", http.login("u", "pw-secret")},
      {"获取会员资料失败：", http.me("acc-secret")},
      {"刷新登录状态失败：", http.refresh()},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.prefix;
    EXPECT_TRUE(c.result.error().starts_with(c.prefix)) << c.result.error();
    for (const char* secret : {"ref-secret", "pw-secret", "acc-secret"}) {
      EXPECT_EQ(c.result.error().find(secret), std::string::npos) << c.result.error();
    }
  }
  EXPECT_EQ(fake.total_requests(), 0u);
  EXPECT_EQ(stored_token(), "ref-secret");
}

TEST_F(MemberService, OversizedReplyIsAReadingFailure) {
  // The padding alone is kMemberReplyCap bytes, so the JSON around it pushes the reply past the
  // cap. The login fails as a reading failure, and the earlier token stays.
  std::string huge = R"({"ok":true,"pad":")" + std::string(account::kMemberReplyCap, 'x') + "\"}";
  fake.route("/api/member/login.php", Response::json(huge));
  store_token("earlier");
  auto r = client().login("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取登录响应失败：")) << r.error().substr(0, 200);
  EXPECT_EQ(stored_token(), "earlier");
}

TEST_F(MemberService, UnansweredRequestEndsAtTheTimeOut) {
  // The gate holds back the reply head, so only the 300 ms timeout can end the request. Releasing
  // the gate afterwards lets the server's handler finish.
  auto gate = test::make_gate();
  fake.route("/api/member/captcha.php", {.body = test::Body::bytes("{}"), .hold_head = gate});
  auto r = client({}, 300ms).get_captcha();
  gate->release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("获取验证码失败：")) << r.error();
}
