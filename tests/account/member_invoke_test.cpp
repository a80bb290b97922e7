// `kembry invoke` as separate processes: a login in one stores the credential, and the
// session comes back in the next, as after a restart of the application.
#include <gtest/gtest.h>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using test::Response;
namespace fs = std::filesystem;

namespace {

// Holds the exit status and the parsed stdout line of one run. A run that could not start gets
// status -1 and a null line.
struct InvokeRun {
  int status;
  json line;
};

}  // namespace

TEST(MemberInvoke, LoginInOneProcessRestoresTheSessionInTheNext) {
  test::FakeServer fake;
  test::TempDir dir;
  fake.route("/api/member/login.php",
             Response::json(R"({"ok":true,"user":{"userid":7,"username":"alice"},)"
                            R"("tokens":{"access_token":"acc-1","refresh_token":"ref-1"}})"));
  // Only the refresh token the login stored opens a session. Any other body gets a 401 with a
  // session-ending code, so a wrong token on disk would show up as a failed session load.
  fake.route("/api/member/refresh.php", [](const test::RecordedRequest& r) {
    if (r.body == R"({"refresh_token":"ref-1"})") {
      return Response::json(R"({"ok":true,"access_token":"acc-2","user":{"userid":7,"username":"alice"}})");
    }
    return Response::json(R"({"ok":false,"error":"refresh_invalid_or_revoked"})", 401);
  });
  fake.route("/api/member/logout.php", Response::json(R"({"ok":true})"));
  // The endpoints file points the binary at the fake server and makes it trust the fake's
  // certificate authority.
  ordered_json endpoints = {{"member_api_base", fake.url("/api/member")}, {"extra_ca_file", fake.ca_file().string()}};
  test::write_file(dir / "endpoints.json", endpoints.dump());

  // Each run is a new process. The machine override variables and HOME are unset, and
  // XDG_CONFIG_HOME and XDG_DATA_HOME point into the temporary folder. So the credential and key
  // pass between runs only through the disk.
  auto invoke = [&](std::vector<std::string> args) {
    auto unset = test::machine_override_variables();
    unset.push_back("HOME");
    auto r = platform::run_process({.program = KEMBRY_BINARY,
                                    .args = std::move(args),
                                    .env_set = {{"KEMBRY_ENDPOINTS_FILE", (dir / "endpoints.json").string()},
                                                {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                {"XDG_DATA_HOME", (dir / "data").string()}},
                                    .env_unset = unset,
                                    .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error();
    if (!r) return InvokeRun{-1, nullptr};
    EXPECT_EQ(r->stderr_text, "");
    // Parsing with exceptions off yields a discarded value instead of throwing when stdout is not
    // JSON.
    return InvokeRun{r->status.code, json::parse(r->stdout_text, nullptr, false)};
  };

  auto login = invoke({"invoke", "member_login", R"({"username":"alice","password":"pw"})"});
  ASSERT_EQ(login.status, 0) << login.line;
  EXPECT_EQ(login.line["ok"]["tokens"]["access_token"], "acc-1");
  const fs::path sealed = dir / "config" / "Kembry" / "auth.dpapi";
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_EQ(test::read_file(sealed).find("ref-1"), std::string::npos);
  // The permissions must be exactly owner read and write, and nothing more.
  EXPECT_EQ(fs::status(sealed).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto session = invoke({"invoke", "member_load_session"});
  ASSERT_EQ(session.status, 0) << session.line;
  // The session carries acc-2 from the refresh, not acc-1 from the login. Together with the single
  // refresh call, this shows the second process read the sealed ref-1 and sent it.
  EXPECT_EQ(session.line["ok"]["access_token"], "acc-2");
  EXPECT_EQ(fake.count("/api/member/refresh.php"), 1u);

  auto logout = invoke({"invoke", "member_logout", R"({"accessToken":"acc-2"})"});
  ASSERT_EQ(logout.status, 0) << logout.line;
  EXPECT_TRUE(logout.line["ok"].is_null());
  EXPECT_FALSE(fs::exists(sealed));
  // The access token from the arguments goes out as a bearer header, and the sealed file is gone
  // afterwards.
  EXPECT_EQ(fake.requests_to("/api/member/logout.php").at(0).header("Authorization"), "Bearer acc-2");

  auto after = invoke({"invoke", "member_load_session"});
  ASSERT_EQ(after.status, 0) << after.line;
  // After logout, the next process finds no credential and reports a null session, still with exit
  // status 0.
  EXPECT_TRUE(after.line["ok"].is_null());
}
