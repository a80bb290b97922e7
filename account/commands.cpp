/*
 * Binds the seven member command names into the body registry. Each body pulls its named arguments
 * from the call, builds a MemberClient for that call alone from the context's endpoints and the
 * environment's credential store, and returns the client's result as is, so success values and
 * error texts come straight from MemberClient.
 */
#include "account/commands.hpp"

#include "account/member_client.hpp"
#include "core/endpoints.hpp"

namespace kembry::account {
namespace {

// A fresh client and store per call: nothing about the account is kept in memory.
MemberClient client_for(const core::CommandContext& ctx) {
  // Endpoints set on the context win, and a context without them uses the built-in defaults; the
  // client gets its own copy of the chosen values.
  const core::Endpoints endpoints = ctx.endpoints ? *ctx.endpoints : core::default_endpoints();
  return MemberClient(MemberServiceSettings{.base = endpoints.member_api_base,
                                            .extra_ca_file = endpoints.extra_ca_file},
                      CredentialStore::from_environment());
}

}  // namespace

void register_commands(core::BodyRegistry& registry) {
  registry.bind("member_get_captcha", [](core::CommandContext& ctx, const core::Args&) {
    return client_for(ctx).get_captcha();
  });
  registry.bind("member_register", [](core::CommandContext& ctx, const core::Args& args) {
    // The page's camelCase argument names (confirmPassword, challengeId) map here to the request's
    // snake_case fields.
    return client_for(ctx).register_member(RegisterRequest{.username = args.text("username"),
                                                           .password = args.text("password"),
                                                           .confirm_password = args.text("confirmPassword"),
                                                           .email = args.text("email"),
                                                           .challenge_id = args.text("challengeId"),
                                                           .captcha = args.text("captcha")});
  });
  registry.bind("member_login", [](core::CommandContext& ctx, const core::Args& args) {
    return client_for(ctx).login(args.text("username"), args.text("password"));
  });
  registry.bind("member_me", [](core::CommandContext& ctx, const core::Args& args) {
    return client_for(ctx).me(args.text("accessToken"));
  });
  // No arguments: the refresh token comes from the credential store, never from the page.
  registry.bind("member_refresh", [](core::CommandContext& ctx, const core::Args&) {
    return client_for(ctx).refresh();
  });
  registry.bind("member_logout", [](core::CommandContext& ctx, const core::Args& args) {
    // The access token is optional, so a page that no longer has one can still sign out.
    return client_for(ctx).logout(args.optional_text("accessToken"));
  });
  registry.bind("member_load_session", [](core::CommandContext& ctx, const core::Args&) {
    return client_for(ctx).load_session();
  });
}

}  // namespace kembry::account
