#pragma once
// The seven member commands against the maker's member service. Each call builds its own
// HTTPS client and drops it at the end; the only state kept between calls is the sealed
// refresh token of the credential store. The access token is never kept: the page holds it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "account/credential_store.hpp"
#include "core/command.hpp"

namespace kembry::account {

struct MemberServiceSettings {
  std::string base;  // member_api_base, e.g. "https://host/api/member"
  std::chrono::milliseconds timeout{30000};  // the whole request: connect, send, read
  std::string extra_ca_file;  // trusted besides the system's CAs; empty for none
};

struct RegisterRequest {
  std::string username;
  std::string password;
  std::string confirm_password;
  std::string email;
  std::string challenge_id;
  std::string captcha;
};

// A failure of the service round trip, as the error text the user sees.
struct MemberFailure {
  std::string text;
};

class MemberClient {
 public:
  MemberClient(MemberServiceSettings settings, CredentialStore store);

  core::CommandResult get_captcha() const;
  core::CommandResult register_member(const RegisterRequest& request) const;
  core::CommandResult login(const std::string& username, const std::string& password) const;
  core::CommandResult me(const std::string& access_token) const;
  core::CommandResult refresh() const;
  core::CommandResult logout(const std::optional<std::string>& access_token) const;
  core::CommandResult load_session() const;

  // Body of refresh, also used by load_session; keeps a rotated refresh token. The caller
  // holds the credential (CredentialStore::hold_credential).
  std::expected<ordered_json, MemberFailure> refresh_member_session() const;

 private:
  MemberServiceSettings settings_;
  CredentialStore store_;
};

}  // namespace kembry::account
