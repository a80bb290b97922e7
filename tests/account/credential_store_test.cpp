// The sealed credential file: where it lives, what is in it, who can open it, and that a
// failed save never costs the user the credential already stored.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/credential_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using account::CredentialStore;
namespace fs = std::filesystem;

namespace {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. A failed stat is recorded as a test failure, and the zeroed struct then reads as mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The store keeps its sealed file under config/Kembry and the protector keeps its key under
// data/Kembry, so the tests can check the two paths separately.
struct Machine {
  test::TempDir dir;
  Machine() { test::write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n"); }
  fs::path config() const { return dir / "config"; }
  fs::path key() const { return dir / "data" / "Kembry" / "credential.key"; }
  fs::path file() const { return dir / "config" / "Kembry" / "auth.dpapi"; }
  // An empty path picks the default key file or machine-id, and uid 1000 is the same one store()
  // uses. So a test can vary one input at a time against the protector that sealed the file.
  std::shared_ptr<platform::FileKeyProtector> protector(fs::path key_file = {}, fs::path machine_id = {},
                                                        uid_t uid = 1000) const {
    return std::make_shared<platform::FileKeyProtector>(platform::FileKeyProtectorOptions{
        key_file.empty() ? key() : key_file, machine_id.empty() ? dir / "machine-id" : machine_id, uid});
  }
  // Each call makes a fresh store and protector, so nothing is cached between a save and a later
  // load.
  CredentialStore store() const { return CredentialStore(config(), protector()); }
};

}  // namespace

TEST(CredentialStore, SavedTokenLoadsBackInANewStoreAndIsNeverInClear) {
  Machine m;
  const std::string token = "rt-6f1c0d9e-secret-refresh-token";
  ASSERT_TRUE(m.store().save_stored_auth(token));

  // A new store and protector stand for a restarted process.
  auto loaded = m.store().load_stored_auth();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->refresh_token, token);

  // The raw file must hold neither the token nor the JSON member name, so the whole JSON text is
  // sealed, not just the value.
  auto bytes = test::read_file(m.file());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("refresh_token"), std::string::npos);
  EXPECT_EQ(mode_of(m.file()), 0600u);
  EXPECT_EQ(mode_of(m.file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(m.key()), 0600u);
  EXPECT_EQ(mode_of(m.key().parent_path()), 0700u);
  // A good key file is exactly 32 bytes. The damage test below relies on a shorter key file being
  // rejected.
  EXPECT_EQ(fs::file_size(m.key()), 32u);

  // Saving again replaces the token and keeps the same key.
  auto key_before = test::read_file(m.key());
  // An empty token is still stored and read back as empty. Only the credential changes, and the
  // key bytes stay identical.
  ASSERT_TRUE(m.store().save_stored_auth(""));
  EXPECT_EQ(m.store().load_stored_auth().value()->refresh_token, "");
  EXPECT_EQ(test::read_file(m.key()), key_before);
  // The folder holds exactly one entry, so the replacing save leaves no temporary or backup file
  // beside auth.dpapi.
  EXPECT_EQ(std::distance(fs::directory_iterator(m.file().parent_path()), fs::directory_iterator()), 1);
}

TEST(CredentialStore, NothingStoredLoadsAbsentAndClearsQuietly) {
  Machine m;
  auto loaded = m.store().load_stored_auth();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  // Even a load creates the folder with mode 0700, but it must not create a key.
  EXPECT_TRUE(fs::is_directory(m.config() / "Kembry"));
  EXPECT_EQ(mode_of(m.config() / "Kembry"), 0700u);
  EXPECT_FALSE(fs::exists(m.key())) << "a load never makes a key";

  // Clearing with no file present still succeeds. After a real save, clear removes the file, and a
  // later load reports the credential as absent rather than as an error.
  EXPECT_TRUE(m.store().clear_stored_auth());
  ASSERT_TRUE(m.store().save_stored_auth("x"));
  EXPECT_TRUE(m.store().clear_stored_auth());
  EXPECT_FALSE(fs::exists(m.file()));
  EXPECT_FALSE(m.store().load_stored_auth().value().has_value());
}

// A folder that already exists with mode 0755 is tightened to 0700 when the path is resolved, not
// only when the store creates the folder.
TEST(CredentialStore, ExistingOpenFolderIsClosedToOthers) {
  Machine m;
  fs::create_directories(m.config() / "Kembry");
  fs::permissions(m.config() / "Kembry", fs::perms(0755));
  ASSERT_TRUE(m.store().stored_auth_path());
  EXPECT_EQ(mode_of(m.config() / "Kembry"), 0700u);
}

// A store built without a config folder fails all four of its operations with the same text.
TEST(CredentialStore, UnlocatableOrUncreatableFolderFailsEveryOperation) {
  Machine m;
  CredentialStore nowhere(std::nullopt, m.protector());
  const std::string text = "无法定位 Windows 用户配置目录";
  EXPECT_EQ(nowhere.stored_auth_path().error(), text);
  EXPECT_EQ(nowhere.load_stored_auth().error(), text);
  EXPECT_EQ(nowhere.save_stored_auth("t").error(), text);
  EXPECT_EQ(nowhere.clear_stored_auth().error(), text);

  test::write_file(m.config(), "a file where the folder should be");
  // A regular file at the config path makes creating the folder fail. The OS text and error number
  // are appended to the store's prefix.
  EXPECT_EQ(m.store().load_stored_auth().error(), "创建账号数据目录失败：Not a directory (os error 20)");
}

// Each case changes one input the key depends on: the key file, the machine id, the uid, or a
// missing machine id. All four must fail with the same decrypt text.
TEST(CredentialStore, ForeignKeyMachineOrUserGivesTheDecryptTextAndKeepsTheFile) {
  Machine m;
  ASSERT_TRUE(m.store().save_stored_auth("token-of-user-1000"));
  const auto sealed = test::read_file(m.file());
  test::write_file(m.dir / "other-machine-id", "fedcba9876543210fedcba9876543210\n");

  struct Case {
    const char* name;
    std::shared_ptr<platform::FileKeyProtector> protector;
  } cases[] = {
      {"another key file", m.protector(m.dir / "other" / "credential.key")},
      {"another machine", m.protector({}, m.dir / "other-machine-id")},
      {"another user", m.protector({}, {}, 1001)},
      {"no machine id", m.protector({}, m.dir / "missing-machine-id")},
  };
  // The other key file must exist to show that a real but different key fails too.
  ASSERT_TRUE(cases[0].protector->protect("make the key"));
  for (const auto& c : cases) {
    CredentialStore foreign(m.config(), c.protector);
    auto loaded = foreign.load_stored_auth();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "Windows DPAPI 解密登录凭证失败") << c.name;
    // A failed load leaves the sealed bytes untouched, so a foreign attempt does not cost the
    // owner the credential.
    EXPECT_EQ(test::read_file(m.file()), sealed) << c.name;
  }
  // After all the foreign attempts, the original protector still opens the file.
  EXPECT_EQ(m.store().load_stored_auth().value()->refresh_token, "token-of-user-1000");
}

TEST(CredentialStore, DamagedFileOrKeyGivesTheDecryptText) {
  Machine m;
  ASSERT_TRUE(m.store().save_stored_auth("t"));
  const auto sealed = test::read_file(m.file());
  // The damaged contents are: the file cut by one byte, a bare four-character header, an empty
  // file, and plain JSON that was never sealed. Each gives the decrypt text, and the file is kept
  // rather than removed.
  for (std::string damaged : {sealed.substr(0, sealed.size() - 1), std::string("KMB1"), std::string(),
                              std::string("{\"refresh_token\":\"t\"}")}) {
    test::write_file(m.file(), damaged);
    EXPECT_EQ(m.store().load_stored_auth().error(), "Windows DPAPI 解密登录凭证失败");
    EXPECT_TRUE(fs::exists(m.file()));
  }
  auto flipped = sealed;
  // Flipping the lowest bit of the middle byte keeps the length the same, and the change must
  // still be caught.
  flipped[flipped.size() / 2] ^= 1;
  test::write_file(m.file(), flipped);
  EXPECT_EQ(m.store().load_stored_auth().error(), "Windows DPAPI 解密登录凭证失败");

  // A key file of the wrong length opens nothing; the next save replaces it with a good one.
  test::write_file(m.file(), sealed);
  // A 9-byte key is not the 32 bytes a key must have, so the load fails. The next save writes a
  // fresh 32-byte key with mode 0600 and seals the credential with it.
  test::write_file(m.key(), "short key");
  EXPECT_EQ(m.store().load_stored_auth().error(), "Windows DPAPI 解密登录凭证失败");
  ASSERT_TRUE(m.store().save_stored_auth("new"));
  EXPECT_EQ(fs::file_size(m.key()), 32u);
  EXPECT_EQ(mode_of(m.key()), 0600u);
  EXPECT_EQ(m.store().load_stored_auth().value()->refresh_token, "new");
}

TEST(CredentialStore, KeyThatCannotBeMadeGivesTheEncryptTextAndKeepsTheFile) {
  Machine m;
  ASSERT_TRUE(m.store().save_stored_auth("kept"));
  const auto sealed = test::read_file(m.file());
  test::write_file(m.dir / "blocked", "a file where the key folder should be");
  // A regular file stands where the key's parent folder should be, so the key cannot be created.
  // The save fails with the encrypt text, and the existing sealed file stays byte for byte.
  CredentialStore blocked(m.config(), m.protector(m.dir / "blocked" / "Kembry" / "credential.key"));
  EXPECT_EQ(blocked.save_stored_auth("new").error(), "Windows DPAPI 加密登录凭证失败");
  EXPECT_EQ(test::read_file(m.file()), sealed);
}

TEST(CredentialStore, ContentIsReadByItsRefreshTokenMember) {
  Machine m;
  // Sealing arbitrary plain text with the real key lets the load get past decryption, so format
  // errors are tested apart from decrypt errors.
  auto seal = [&](const std::string& plain) {
    test::write_file(m.file(), m.protector()->protect(plain).value());
    return m.store().load_stored_auth();
  };
  // Unknown members beside refresh_token are ignored.
  auto extra = seal(R"({"refresh_token":"x","device":"laptop"})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ((*extra)->refresh_token, "x");

  // A missing member and a wrong type each get a fixed text after the format prefix. For text that
  // is not JSON, only the prefix and a non-empty remainder are checked, and the file stays.
  EXPECT_EQ(seal("{}").error(), "登录凭证格式错误：missing field `refresh_token`");
  EXPECT_EQ(seal(R"({"refresh_token":7})").error(), "登录凭证格式错误：`refresh_token` must be a string, found number");
  auto garbage = seal("not json");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("登录凭证格式错误：")) << garbage.error();
  EXPECT_GT(garbage.error().size(), std::string("登录凭证格式错误：").size());
  EXPECT_TRUE(fs::exists(m.file()));
}

TEST(CredentialStore, SerializedFormIsCompactJson) {
  // The output has no spaces, and the quote is escaped as backslash-quote.
  EXPECT_EQ(account::serialize_stored_auth("a\"b"), R"({"refresh_token":"a\"b"})");
}

TEST(CredentialStore, FailedSaveKeepsTheEarlierCredential) {
  Machine m;
  ASSERT_TRUE(m.store().save_stored_auth("the-old-token"));
  const auto before = test::read_file(m.file());

  // A file-size limit makes the write fail part-way, as a full disk would; it works as root.
  struct rlimit old_limit{};
  // Ignoring SIGXFSZ makes the oversized write fail with error 27 instead of ending the process. A
  // limit of 40 bytes is well below a sealed 300-character token.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored right after the save and before any assertion, so a
  // failing check cannot leave them in place.
  auto saved = m.store().save_stored_auth(std::string(300, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存登录凭证失败：File too large (os error 27)");
  // The old bytes and the old token survive, and the folder still holds one entry, so the failed
  // write did not land in auth.dpapi and left nothing behind.
  EXPECT_EQ(test::read_file(m.file()), before);
  EXPECT_EQ(m.store().load_stored_auth().value()->refresh_token, "the-old-token");
  EXPECT_EQ(std::distance(fs::directory_iterator(m.file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}
