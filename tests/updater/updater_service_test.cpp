/*
 * Tests the updater service end to end against a local HTTPS fake server. check() fetches and
 * reads the feed and holds any newer offer. download_and_install() downloads the held archive and
 * checks its signature against the fixture key. It then unpacks the archive, stops the model
 * server through a hook, moves the new program and share folder into the install folder, and calls
 * the restart hook. The fixture injects ScriptedFiles so chosen renames fail or the folder reads
 * as read-only, and it records hook calls and progress events. The tests require that refused or
 * failed updates leave the install folder identical, that a failed check drops the held offer, and
 * that only one install runs at a time.
 */
#include "updater/updater_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/updater/updater_fixtures.hpp"

using namespace kembry::updater;
using namespace kembry::test;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Renames normally except the numbered ones (from 1), which fail; may call the folder read-only.
class ScriptedFiles final : public InstallFiles {
 public:
  // renames counts every call from 1, failed ones included. failing = {4} therefore fails the
  // fourth move, whatever path it is; calls that are not listed go to the real
  // InstallFiles::rename.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (failing.count(++renames)) return std::make_error_code(std::errc::io_error);
    return InstallFiles::rename(from, to);
  }
  // read_only replaces the real writability probe, so a read-only install can be staged without
  // changing permissions on disk.
  bool writable(const fs::path& folder) override { return read_only ? false : InstallFiles::writable(folder); }
  std::set<int> failing;
  int renames = 0;
  bool read_only = false;
};

class UpdaterServiceTest : public ::testing::Test {
 protected:
  // Builds a 0.1.4 install. It has a program, a share file the update replaces, a share file only
  // 0.1.4 has, and a user file outside the update whose survival the tests check.
  UpdaterServiceTest() {
    write_file(install / "kembry", "#!/bin/sh\necho 'kembry 0.1.4'\n");
    fs::permissions(install / "kembry", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_file(install / "share/kembry/version.txt", "0.1.4\n");
    write_file(install / "share/kembry/old-only.txt", "from 0.1.4\n");
    write_file(install / "user-notes.txt", "mine\n");
  }

  // Each call makes a fresh service over the same fake server, ScriptedFiles and hooks. The extra
  // CA file lets the HTTPS client accept the fake server's certificate.
  std::shared_ptr<Updater> updater(std::string version = "0.1.4") {
    auto made = make_updater_service({.feed_url = fake.url("/api/updates/latest.json"),
                                      .public_key = fixture_public_key("trusted.pub"),
                                      .current_version = version,
                                      .executable = install / "kembry",
                                      .http = {.extra_ca_file = fake.ca_file().string()},
                                      .platform_key = "linux-x86_64",
                                      .files = files},
                                     {.stop_model_server = [this]() -> std::expected<void, std::string> {
                                        // Hooks record under the mutex because they can run on
                                        // another thread, as in OneInstallAtATime. A non-empty
                                        // stop_error makes the stop hook fail.
                                        record("stop");
                                        if (!stop_error.empty()) return std::unexpected(stop_error);
                                        return {};
                                      },
                                      .restart = [this](const fs::path& program) -> std::expected<void, std::string> {
                                        // The restart entry includes the program's content at
                                        // restart time. This shows the new program was already in
                                        // place when the hook ran.
                                        record("restart " + program.string() + " " + read_file(program));
                                        if (!restart_error.empty()) return std::unexpected(restart_error);
                                        return {};
                                      }});
    // Throwing turns a construction failure into a test error that carries the message.
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }

  // The feed for `version` pointing at /dl/ARCHIVE, signed by the .minisig fixture SIGNATURE.
  void serve(std::string version, std::string archive = "good.tar.gz", std::string signature = "good.tar.gz.minisig") {
    // The signature field is the Base64 of a whole .minisig file. Pairing an archive with another
    // fixture's signature file therefore produces the mismatch cases.
    ordered_json feed{
        {"version", version},
        {"notes", "Line one\nLine two"},
        {"pub_date", "2025-03-01T08:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", fake.url("/dl/" + archive)}, {"signature", base64(read_file(updater_fixture(signature)))}}}}}};
    // A new route for the same path replaces the old one, so calling serve again changes what the
    // next check() sees.
    fake.route("/api/updates/latest.json", Response::json(feed.dump()));
    fake.route("/dl/" + archive, Response{.body = Body::file(updater_fixture(archive))});
  }

  // Check, then install, collecting the progress events.
  std::expected<void, std::string> check_and_install(Updater& u) {
    auto found = u.check();
    if (!found) return std::unexpected("check: " + found.error());
    // A null record from check() means nothing newer was offered. Turning that into an error lets
    // each test assert on one expected value.
    if (found->is_null()) return std::unexpected("check: no update");
    return u.download_and_install([this](const ordered_json& e) { events.push_back(e); });
  }

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  ScopedCleanEnvironment env;
  FakeServer fake;
  TempDir dir;
  fs::path install = dir / "install";
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<ordered_json> events;
  std::string stop_error;
  std::string restart_error;
};

TEST_F(UpdaterServiceTest, CheckOffersOnlyANewerVersion) {
  struct Case {
    const char* feed;
    bool offered;
  } cases[] = {{"0.1.5", true}, {"0.2.0-rc.1", true}, {"0.1.4", false}, {"0.1.3", false}, {"0.1.4+rebuild", false}};
  auto u = updater();
  for (const auto& c : cases) {
    serve(c.feed);
    auto found = u->check();
    ASSERT_TRUE(found) << c.feed << ": " << found.error();
    EXPECT_EQ(!found->is_null(), c.offered) << c.feed;
  }
  serve("0.1.5");
  auto found = u->check();
  ASSERT_TRUE(found && !found->is_null());
  EXPECT_EQ((*found)["version"], "0.1.5");
  EXPECT_EQ((*found)["body"], "Line one\nLine two");
  EXPECT_EQ((*found)["date"], "2025-03-01T08:00:00Z");
  EXPECT_EQ((*found)["currentVersion"], "0.1.4");
  EXPECT_EQ((*found)["rawJson"]["platforms"]["linux-x86_64"]["url"], fake.url("/dl/good.tar.gz"));
  // The User-Agent carries the running version the updater was made with.
  auto request = fake.requests_to("/api/updates/latest.json").back();
  EXPECT_EQ(request.header("User-Agent"), "Kembry/0.1.4 (updater)");

  // A later check that finds nothing leaves nothing to install: no reinstall, no downgrade.
  serve("0.1.4");
  ASSERT_TRUE(u->check());
  // The check that found nothing replaced the held 0.1.5 offer. Install therefore refuses, and the
  // archive is never fetched.
  auto install_now = u->download_and_install([](const ordered_json&) {});
  ASSERT_FALSE(install_now);
  EXPECT_EQ(install_now.error(), "no update has been found: check for updates first");
  EXPECT_EQ(fake.count("/dl/good.tar.gz"), 0u);
}

TEST_F(UpdaterServiceTest, FeedFailuresAreErrorsAndClearTheHeldUpdate) {
  auto u = updater();
  serve("0.1.5");
  ASSERT_TRUE(u->check());
  struct Case {
    Response response;
    std::string error;
  } cases[] = {
      {Response::text(503, "busy"), "HTTP 503 Service Unavailable from " + fake.url("/api/updates/latest.json")},
      {Response::json("{\"version\": \"0.1.5\""), "the update feed is not valid JSON: "},
      {Response::json(R"({"version":"0.1.5","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})"),
       "the update feed offers version 0.1.5 but no installer for linux-x86_64"},
      {Response::json(R"({"version":"0.1.5","platforms":{"linux-x86_64":{"url":"https://x/y"}}})"),
       "the update feed's entry for linux-x86_64 has no `signature` text"},
      {Response::json(R"({"version":"next"})"), "the update feed's version `next` is not a semantic version"},
      {Response{.body = Body::pattern(2 * 1024 * 1024)}, "error reading the response body from "},
  };
  for (const auto& c : cases) {
    fake.route("/api/updates/latest.json", c.response);
    auto found = u->check();
    ASSERT_FALSE(found) << c.error;
    EXPECT_TRUE(found.error().starts_with(c.error)) << "want: " << c.error << "\n got: " << found.error();
  }
  // The offer held after the first successful check is gone, because every check in the loop
  // failed.
  auto install_now = u->download_and_install([](const ordered_json&) {});
  ASSERT_FALSE(install_now);
  EXPECT_EQ(install_now.error(), "no update has been found: check for updates first");

  // The feed must be HTTPS.
  auto plain = make_updater_service({.feed_url = fake.http_url("/api/updates/latest.json"),
                                     .public_key = fixture_public_key("trusted.pub"),
                                     .current_version = "0.1.4",
                                     .executable = install / "kembry",
                                     .platform_key = "linux-x86_64"},
                                    {});
  // Construction accepts a plain http feed address; the refusal comes only when check() would send
  // the request.
  ASSERT_TRUE(plain);
  auto refused = (*plain)->check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request to " + fake.http_url("/api/updates/latest.json") +
                                 ": only HTTPS addresses are allowed");
  // No request reached the fake server without TLS.
  for (const auto& request : fake.requests()) EXPECT_TRUE(request.tls);
}

TEST_F(UpdaterServiceTest, AGoodUpdateIsSwappedInThenTheServerStopsAndTheProgramRestarts) {
  // Runs once with each signature fixture for the same archive, so both signature forms must
  // verify. The install is reset at the start of each round because the first round updated it.
  for (const char* signature : {"good.tar.gz.minisig", "good.tar.gz.legacy.minisig"}) {
    SCOPED_TRACE(signature);
    calls.clear();
    events.clear();
    // Back to 0.1.4 for the second round.
    fs::remove_all(install / "share");
    write_file(install / "kembry", "#!/bin/sh\necho 'kembry 0.1.4'\n");
    write_file(install / "share/kembry/version.txt", "0.1.4\n");
    write_file(install / "share/kembry/old-only.txt", "from 0.1.4\n");
    serve("0.1.5", "good.tar.gz", signature);
    auto u = updater();
    auto r = check_and_install(*u);
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(read_file(install / "kembry"), "#!/bin/sh\necho 'kembry 0.1.5'\n");
    EXPECT_EQ(read_file(install / "share/kembry/version.txt"), "0.1.5\n");
    EXPECT_EQ(read_file(install / "share/kembry/current"), "0.1.5\n");
    // A file only the old share folder had is gone, so share is replaced as a whole, not merged.
    EXPECT_FALSE(fs::exists(install / "share/kembry/old-only.txt"));
    EXPECT_EQ(read_file(install / "user-notes.txt"), "mine\n");  // not the update's
    EXPECT_FALSE(fs::exists(install / ".kembry-update"));        // backup and download removed
    // Exactly one stop, then one restart, in that order. Restart is given the program path inside
    // the install folder.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "stop", "restart " + (install / "kembry").string() + " #!/bin/sh\necho 'kembry 0.1.5'\n"}));

    // Started with the length, chunks that add up to it, Finished last.
    const auto size = fs::file_size(updater_fixture("good.tar.gz"));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(), ordered_json({{"event", "Started"}, {"data", {{"contentLength", size}}}}).dump());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    // Every event between the first and the last must be Progress with a positive chunk. Their sum
    // equalling the archive size shows that no byte is missed or counted twice.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      EXPECT_GT(events[i]["data"]["chunkLength"].get<std::uint64_t>(), 0u);
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, size);
  }
}

TEST_F(UpdaterServiceTest, ADownloadOfUnknownLengthStartsWithoutOne) {
  serve("0.1.5");
  // Chunked framing sends no Content-Length, so Started carries an empty data object.
  fake.route("/dl/good.tar.gz",
             Response{.body = Body::file(updater_fixture("good.tar.gz")), .framing = Framing::chunked});
  auto u = updater();
  auto r = check_and_install(*u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{}})");
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  EXPECT_EQ(read_file(install / "share/kembry/version.txt"), "0.1.5\n");
}

TEST_F(UpdaterServiceTest, RefusedUpdatesLeaveTheInstallUntouched) {
  auto tampered = read_file(updater_fixture("good.tar.gz"));
  // Flipping one bit a third of the way in changes the content but not the length, so only
  // signature verification can catch it.
  tampered[tampered.size() / 3] ^= 0x20;
  struct Case {
    const char* what;
    const char* archive;
    const char* signature;
    std::optional<std::string> body;  // served in place of the archive
    std::string error;
    bool downloaded;  // Started ... Finished were sent
  } cases[] = {
      {"tampered archive", "good.tar.gz", "good.tar.gz.minisig", tampered,
       "the signature does not match the downloaded update", true},
      {"tampered archive, legacy signature", "good.tar.gz", "good.tar.gz.legacy.minisig", tampered,
       "the signature does not match the downloaded update", true},
      {"signed by another key", "good.tar.gz", "good.tar.gz.other.minisig", std::nullopt,
       "the update is signed with key F096E669A519D21D, not with this build's update key 6707DE49FF754C7F", true},
      {"signature of another archive", "good.tar.gz", "noprogram.tar.gz.minisig", std::nullopt,
       "the signature does not match the downloaded update", true},
      {"unsafe names, signed", "unsafe.tar.gz", "unsafe.tar.gz.minisig", std::nullopt,
       "the update archive cannot be unpacked: the entry `../escaped.txt` would be written outside the install folder",
       true},
      {"no program, signed", "noprogram.tar.gz", "noprogram.tar.gz.minisig", std::nullopt,
       "the update archive holds no program `kembry`", true},
      {"missing archive", "good.tar.gz", "good.tar.gz.minisig", std::nullopt, "HTTP 404 Not Found from ", false},
  };
  // One picture taken before all the cases. Each refused case must leave the same paths, modes,
  // contents and link targets.
  const auto before = folder_picture(install);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    events.clear();
    serve("0.1.5", c.archive, c.signature);
    // These routes are set after serve, so the feed keeps pointing at the same URL and signature
    // while the body or the status changes.
    if (c.body) fake.route(std::string("/dl/") + c.archive, Response{.body = Body::bytes(*c.body)});
    if (!c.downloaded) fake.route(std::string("/dl/") + c.archive, Response::with_status(404));
    auto u = updater();
    auto r = check_and_install(*u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(folder_picture(install), before);
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_TRUE(calls.empty());  // the model server keeps running, nothing restarts
    // Download events appear only when the archive was fetched. Finished is sent when the download
    // completes, before a signature or unpack check refuses the update.
    ASSERT_EQ(events.empty(), !c.downloaded);
    if (c.downloaded) {
      EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    }
  }
}

TEST_F(UpdaterServiceTest, AFailureMidSwapRestoresTheInstall) {
  serve("0.1.5");
  const auto before = folder_picture(install);
  // Moves: `share` aside, the new `share` in, `kembry` aside, the new `kembry` in. The new
  // program fails to move in, after `share` was already replaced.
  files->failing = {4};
  auto u = updater();
  auto r = check_and_install(*u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot move the new " + (install / "kembry").string() + " into place: Input/output error (os error 5)");
  EXPECT_EQ(folder_picture(install), before);
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});  // stopped before the swap, no restart

  // The next attempt goes through.
  files->failing.clear();
  // The same updater still holds the offer after a failed install, so it retries without a new
  // check.
  r = u->download_and_install([](const ordered_json&) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(install / "share/kembry/version.txt"), "0.1.5\n");
  EXPECT_FALSE(fs::exists(install / ".kembry-update"));
}

TEST_F(UpdaterServiceTest, PreviousFilesThatCannotBePutBackStayInTheBackup) {
  serve("0.1.5");
  // Rename 5 is the rollback's attempt to put the old program back. Failing it as well tests a
  // rollback that cannot complete.
  files->failing = {4, 5};  // the new program fails to move in, and the old one cannot go back
  auto u = updater();
  auto r = check_and_install(*u);
  ASSERT_FALSE(r);
  const auto backup = install / ".kembry-update/old";
  EXPECT_TRUE(
      r.error().ends_with("the previous files could not be put back (Input/output error (os error 5)) and "
                          "are kept in " +
                          backup.string()))
      << r.error();
  // The old program stays in the backup while share is restored, so the rollback goes on past a
  // failed move.
  EXPECT_EQ(read_file(backup / "kembry"), "#!/bin/sh\necho 'kembry 0.1.4'\n");
  EXPECT_EQ(read_file(install / "share/kembry/version.txt"), "0.1.4\n");  // the rest is back
  // No restart after a failed swap, even a partly restored one.
  EXPECT_TRUE(calls == std::vector<std::string>{"stop"});
}

TEST_F(UpdaterServiceTest, ReadOnlyAndPackagedInstallsAreSentToThePackageManager) {
  serve("0.1.5");
  files->read_only = true;
  auto u = updater();
  auto r = check_and_install(*u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kembry cannot change its install folder " + install.string() +
                           ": update it through the package manager that installed it");
  // Writability is checked before downloading: no archive request and no progress events.
  EXPECT_EQ(fake.count("/dl/good.tar.gz"), 0u);
  EXPECT_TRUE(events.empty());

  // This service gets no ScriptedFiles. Its install folder is a system path, and the refusal again
  // comes before any download.
  auto packaged = make_updater_service({.feed_url = fake.url("/api/updates/latest.json"),
                                        .public_key = fixture_public_key("trusted.pub"),
                                        .current_version = "0.1.4",
                                        .executable = "/usr/lib/kembry/kembry",
                                        .http = {.extra_ca_file = fake.ca_file().string()},
                                        .platform_key = "linux-x86_64"},
                                       {});
  ASSERT_TRUE(packaged);
  r = check_and_install(**packaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Kembry cannot change its install folder /usr/lib/kembry: update it through the package manager that "
            "installed it");
  EXPECT_EQ(fake.count("/dl/good.tar.gz"), 0u);
}

TEST_F(UpdaterServiceTest, HookFailuresAreReported) {
  serve("0.1.5");
  const auto before = folder_picture(install);
  stop_error = "停止模型服务失败：No such process (os error 3)";
  auto u = updater();
  auto r = check_and_install(*u);
  ASSERT_FALSE(r);
  // The stop hook's error is returned unchanged, and the install is left as it was.
  EXPECT_EQ(r.error(), stop_error);
  EXPECT_EQ(folder_picture(install), before);  // nothing replaced under a server still running

  stop_error.clear();
  restart_error = "cannot start " + (install / "kembry").string() + ": Exec format error (os error 8)";
  // The offer survives the failed stop, so a second install can run straight away.
  r = u->download_and_install([](const ordered_json&) {});
  ASSERT_FALSE(r);
  // A restart failure is reported after the swap, with the new files left in place.
  EXPECT_EQ(r.error(), "the update is installed, but Kembry could not be started again: " + restart_error);
  EXPECT_EQ(read_file(install / "share/kembry/version.txt"), "0.1.5\n");
}

TEST_F(UpdaterServiceTest, OneInstallAtATime) {
  serve("0.1.5");
  auto gate = make_gate();
  // hold_head keeps the download response from starting until the gate is released. The first
  // install is therefore still running when the second call arrives.
  fake.route("/dl/good.tar.gz", Response{.body = Body::file(updater_fixture("good.tar.gz")), .hold_head = gate});
  auto u = updater();
  ASSERT_TRUE(u->check());
  std::expected<void, std::string> first;
  std::thread t([&] { first = u->download_and_install([](const ordered_json&) {}); });
  // Waits until the first install's download has reached the server before making the second call.
  ASSERT_TRUE(fake.wait_for_requests("/dl/good.tar.gz", 1));
  auto second = u->download_and_install([](const ordered_json&) {});
  gate->release();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "an update is already being installed");
  EXPECT_TRUE(first) << first.error();
  // Only one archive request: the refused second call never downloads.
  EXPECT_EQ(fake.count("/dl/good.tar.gz"), 1u);
}

TEST(UpdaterBuild, ABuildWithoutAKeyHasNoUpdater) {
  // A build with no public key still gets an updater object, but its check() fails with the fixed
  // message below.
  auto u = updater_for_build({.feed_url = "https://127.0.0.1:9/latest.json", .current_version = "0.1.4"}, {});
  auto r = u->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "此版本未包含更新服务");
  // A public key that is not a minisign public key file is refused when the service is made, not
  // on first use.
  auto bad = make_updater_service({.feed_url = "https://x/", .public_key = "AAAA", .current_version = "0.1.4"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error(),
      "the update key is not a minisign public key: a public key file has an untrusted comment line and a key line");
  auto bad_version =
      make_updater_service({.public_key = fixture_public_key("trusted.pub"), .current_version = "0.1"}, {});
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error(), "the running version `0.1` is not a semantic version");
}

}  // namespace
