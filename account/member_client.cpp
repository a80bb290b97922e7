#include "account/member_client.hpp"

#include <fmt/format.h>

#include "account/member_http.hpp"
#include "account/member_reply.hpp"

namespace kembry::account {
namespace {

// The failure texts of one command; a read text of nullptr means the client's text alone.
struct CommandTexts {
  const char* send;
  const char* read;
};

constexpr CommandTexts kCaptchaTexts{"获取验证码失败：{}", "读取验证码响应失败：{}"};
constexpr CommandTexts kRegisterTexts{"注册请求失败：{}", "读取注册响应失败：{}"};
constexpr CommandTexts kLoginTexts{"登录请求失败：{}", "读取登录响应失败：{}"};
constexpr CommandTexts kMeTexts{"获取会员资料失败：{}", nullptr};
constexpr CommandTexts kRefreshTexts{"刷新登录状态失败：{}", nullptr};
constexpr const char* kLogoutSendText = "退出登录请求失败：{}";
constexpr const char* kLogoutRefusedText = "服务器退出登录失败，请检查网络后重试";
constexpr const char* kBuildText = "创建会员服务连接失败：{}";
constexpr const char* kNoRefreshTokenText = "登录成功，但服务器没有返回 Refresh Token";
constexpr const char* kNothingStoredText = "本机没有保存登录凭证";

std::string transport_text(const MemberHttpError& error, const CommandTexts& texts) {
  switch (error.stage) {
    case MemberStage::build:
      return fmt::format(fmt::runtime(kBuildText), error.text);
    case MemberStage::send:
      return fmt::format(fmt::runtime(texts.send), error.text);
    case MemberStage::read:
      return texts.read ? fmt::format(fmt::runtime(texts.read), error.text) : error.text;
  }
  return error.text;
}

// Members in ascending order of their names, as the service has always received them.
std::string request_body(const json& members) { return members.dump(-1, ' ', false, json::error_handler_t::replace); }

// Send, read, parse, apply the success rule: the reply document or the failure.
std::expected<ordered_json, MemberFailure> common_road(const MemberServiceSettings& settings,
                                                       const MemberRequest& request, const CommandTexts& texts) {
  auto response = member_exchange(settings, request);
  if (!response) return std::unexpected(MemberFailure{transport_text(response.error(), texts)});
  auto doc = parse_member_reply(response->body);
  if (!member_reply_ok(response->status, doc)) {
    return std::unexpected(MemberFailure{member_error_text(response->status, response->body)});
  }
  return doc;
}

core::CommandResult as_result(std::expected<ordered_json, MemberFailure> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error().text));
  return std::move(*outcome);
}

}  // namespace

MemberClient::MemberClient(MemberServiceSettings settings, CredentialStore store)
    : settings_(std::move(settings)), store_(std::move(store)) {}

core::CommandResult MemberClient::get_captcha() const {
  auto response = member_exchange(settings_, {.post = false, .url = settings_.base + "/captcha.php"});
  if (!response) return std::unexpected(transport_text(response.error(), kCaptchaTexts));
  return captcha_challenge(response->status, response->body);
}

core::CommandResult MemberClient::register_member(const RegisterRequest& r) const {
  json body = {{"username", r.username},         {"password", r.password},
               {"confirm_password", r.confirm_password}, {"email", r.email},
               {"challenge_id", r.challenge_id}, {"captcha", r.captcha}};
  return as_result(common_road(
      settings_, {.post = true, .url = settings_.base + "/register.php", .json_body = request_body(body)},
      kRegisterTexts));
}

core::CommandResult MemberClient::login(const std::string& username, const std::string& password) const {
  json body = {{"username", username}, {"password", password}};
  auto doc = common_road(settings_,
                         {.post = true, .url = settings_.base + "/login.php", .json_body = request_body(body)},
                         kLoginTexts);
  if (!doc) return std::unexpected(std::move(doc.error().text));
  // An empty token could never refresh; the earlier credential stays rather than be
  // replaced by a useless one.
  auto token = login_refresh_token(*doc);
  if (!token) return std::unexpected(kNoRefreshTokenText);
  auto held = store_.hold_credential();
  if (auto saved = store_.save_stored_auth(*token); !saved) return std::unexpected(saved.error());
  return std::move(*doc);
}

core::CommandResult MemberClient::me(const std::string& access_token) const {
  return as_result(common_road(settings_,
                               {.post = false, .url = settings_.base + "/me.php", .bearer = access_token},
                               kMeTexts));
}

std::expected<ordered_json, MemberFailure> MemberClient::refresh_member_session() const {
  auto stored = store_.load_stored_auth();
  if (!stored) return std::unexpected(MemberFailure{stored.error()});
  if (!*stored || (*stored)->refresh_token.empty()) {
    return std::unexpected(MemberFailure{kNothingStoredText});
  }
  const std::string& token = (*stored)->refresh_token;
  json body = {{"refresh_token", token}};
  auto doc = common_road(settings_,
                         {.post = true, .url = settings_.base + "/refresh.php", .json_body = request_body(body)},
                         kRefreshTexts);
  if (!doc) return doc;
  // A service that rotates refresh tokens has already retired the one we sent; keeping the
  // old one would lose the session at the next start.
  if (auto rotated = rotated_refresh_token(*doc); rotated && *rotated != token) {
    if (auto saved = store_.save_stored_auth(*rotated); !saved) {
      return std::unexpected(MemberFailure{saved.error()});
    }
  }
  return doc;
}

core::CommandResult MemberClient::refresh() const {
  auto held = store_.hold_credential();
  return as_result(refresh_member_session());
}

core::CommandResult MemberClient::logout(const std::optional<std::string>& access_token) const {
  // Signing out always ends the local session: the service is asked to revoke the token
  // first, but neither its refusal nor an unreachable service may keep the credential, or a
  // user whose token the service no longer knows could never sign out.
  std::optional<std::string> service_failure;
  auto held = store_.hold_credential();
  auto stored = store_.load_stored_auth();
  if (!stored) {
    service_failure = stored.error();
  } else if (*stored && !(*stored)->refresh_token.empty()) {
    json body = {{"refresh_token", (*stored)->refresh_token}};
    auto response = member_exchange(settings_, {.post = true,
                                                .url = settings_.base + "/logout.php",
                                                .json_body = request_body(body),
                                                .bearer = access_token});
    if (!response) {
      const auto& e = response.error();
      // The reply body is never looked at: a status of 2xx is the answer even if the body
      // then failed to arrive.
      bool answered_ok = e.stage == MemberStage::read && e.status && *e.status >= 200 && *e.status <= 299;
      if (!answered_ok) {
        if (e.stage == MemberStage::build) {
          service_failure = fmt::format(fmt::runtime(kBuildText), e.text);
        } else if (e.stage == MemberStage::send) {
          service_failure = fmt::format(fmt::runtime(kLogoutSendText), e.text);
        } else {
          service_failure = kLogoutRefusedText;
        }
      }
    } else if (response->status < 200 || response->status > 299) {
      service_failure = kLogoutRefusedText;
    }
  } else if (!*stored) {
    return nullptr;
  }
  if (auto cleared = store_.clear_stored_auth(); !cleared) return std::unexpected(cleared.error());
  if (service_failure) return std::unexpected(*service_failure);
  return nullptr;
}

core::CommandResult MemberClient::load_session() const {
  auto held = store_.hold_credential();
  auto stored = store_.load_stored_auth();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || (*stored)->refresh_token.empty()) return nullptr;
  auto refreshed = refresh_member_session();
  if (refreshed) return std::move(*refreshed);
  auto& failure = refreshed.error();
  if (error_text_ends_session(failure.text)) {
    if (auto cleared = store_.clear_stored_auth(); !cleared) return std::unexpected(cleared.error());
  }
  return std::unexpected(std::move(failure.text));
}

}  // namespace kembry::account
