/*
 * Tests parsing and checking of signature and public key files in the minisign format against
 * fixture files: a trusted key, another key, an archive, and signatures in the prehashed and
 * legacy forms. The helpers throw when a fixture fails to parse, so values can be built inline.
 * lines_of and with_line swap single lines of a signature file to produce tampered and malformed
 * inputs. Each refusal is checked by its exact error text, which also shows which check rejects an
 * input first.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/updater/updater_fixtures.hpp"

using namespace kembry::updater;
using namespace kembry::test;

namespace {

// Throwing makes a broken fixture fail loudly instead of yielding an empty key.
MinisignPublicKey key(const char* name) {
  auto k = parse_minisign_public_key_file(read_file(updater_fixture(name)));
  if (!k) throw std::runtime_error(k.error());
  return *k;
}

MinisignSignature signature(const std::string& text) {
  auto s = parse_minisign_signature_file(text);
  if (!s) throw std::runtime_error(s.error());
  return *s;
}

std::string sig_file(const char* name) { return read_file(updater_fixture(name)); }

// Splits at '\n' and drops it: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle
// line. A '\r' stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string line_of(const std::string& text, std::size_t index) { return lines_of(text).at(index); }

// Replaces line `index` of a .minisig text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  // Every line is written back with a '\n' after it, so the result ends with a line break even
  // when the input did not.
  auto lines = lines_of(text);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, KeyIdsReadAsMinisignPrintsThem) {
  // Key ids print as 16 hex digits.
  EXPECT_EQ(minisign_key_id_text(key("trusted.pub").key_id), "6707DE49FF754C7F");
  EXPECT_EQ(minisign_key_id_text(key("other.pub").key_id), "F096E669A519D21D");
  // The build setting: Base64 of the whole key file, 152 characters.
  auto setting = fixture_public_key("trusted.pub");
  EXPECT_EQ(setting.size(), 152u);
  // The setting must decode back to the exact bytes of the key file.
  auto file = decode_base64(setting);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, read_file(updater_fixture("trusted.pub")));
}

TEST(Minisign, PrehashedAndLegacySignaturesVerify) {
  const auto archive = updater_fixture("good.tar.gz");
  auto hashed = signature(sig_file("good.tar.gz.minisig"));
  EXPECT_TRUE(hashed.prehashed);
  EXPECT_EQ(hashed.trusted_comment, "kembry 0.1.5 good.tar.gz");
  // Verification reads the archive from disk and checks it against the trusted key.
  auto ok = verify_minisign_file(archive, hashed, key("trusted.pub"));
  EXPECT_TRUE(ok) << ok.error();

  auto legacy = signature(sig_file("good.tar.gz.legacy.minisig"));
  EXPECT_FALSE(legacy.prehashed);
  ok = verify_minisign_file(archive, legacy, key("trusted.pub"));
  EXPECT_TRUE(ok) << ok.error();

  // CRLF line ends and a missing final line break change nothing.
  std::string crlf;
  // Turns every LF into CRLF.
  for (char c : sig_file("good.tar.gz.minisig")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Drops the final CRLF, so the file ends without a line break.
  crlf.resize(crlf.size() - 2);
  ok = verify_minisign_file(archive, signature(crlf), key("trusted.pub"));
  EXPECT_TRUE(ok) << ok.error();
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  TempDir dir;
  auto tampered = read_file(updater_fixture("good.tar.gz"));
  // Flipping one bit in the middle of the archive is enough to break both signature forms.
  tampered[tampered.size() / 2] ^= 0x01;
  write_file(dir / "tampered.tar.gz", tampered);
  const auto good = sig_file("good.tar.gz.minisig");
  const auto trusted = key("trusted.pub");

  // The other key's signature carrying the trusted key's id: the id check passes, Ed25519 not.
  auto forged = signature(sig_file("good.tar.gz.other.minisig"));
  // Only the id is swapped; the signature bytes still belong to the other key.
  forged.key_id = trusted.key_id;

  // The trusted comment edited: the file signature holds, the global one does not.
  auto edited = signature(with_line(good, 2, "trusted comment: kembry 9.9.9 good.tar.gz"));

  struct Case {
    const char* what;
    std::filesystem::path file;
    MinisignSignature sig;
    std::string error;
  } cases[] = {
      {"tampered prehashed", dir / "tampered.tar.gz", signature(good),
       "the signature does not match the downloaded update"},
      {"tampered legacy", dir / "tampered.tar.gz", signature(sig_file("good.tar.gz.legacy.minisig")),
       "the signature does not match the downloaded update"},
      {"other key", updater_fixture("good.tar.gz"), signature(sig_file("good.tar.gz.other.minisig")),
       "the update is signed with key F096E669A519D21D, not with this build's update key 6707DE49FF754C7F"},
      {"forged key id", updater_fixture("good.tar.gz"), forged, "the signature does not match the downloaded update"},
      {"edited trusted comment", updater_fixture("good.tar.gz"), edited,
       "the trusted comment of the signature is not signed by the update key"},
      {"missing file", dir / "none.tar.gz", signature(good),
       "cannot read " + (dir / "none.tar.gz").string() + ": No such file or directory (os error 2)"},
  };
  // The "other key" case shows that the key id is compared before any signature is checked.
  for (const auto& c : cases) {
    auto r = verify_minisign_file(c.file, c.sig, trusted);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The prehashed and legacy forms are not interchangeable: an "ED" signature relabelled "Ed".
  auto relabelled = signature(good);
  // A prehashed signature checked as a legacy one must fail, so the flag really picks the
  // algorithm.
  relabelled.prehashed = false;
  auto r = verify_minisign_file(updater_fixture("good.tar.gz"), relabelled, trusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the signature does not match the downloaded update");
}

TEST(Minisign, MalformedFilesAreRefused) {
  const auto good = sig_file("good.tar.gz.minisig");
  // The signature line with its algorithm bytes replaced by "EX".
  auto raw = *decode_base64(line_of(good, 1));
  // Byte 1 is the second algorithm byte.
  raw[1] = 'X';
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "a signature file has an untrusted comment, a signature, a trusted comment and a global signature"},
      {"no untrusted comment", with_line(good, 0, "comment: x"),
       "a signature file has an untrusted comment, a signature, a trusted comment and a global signature"},
      {"no trusted comment", with_line(good, 2, "comment: x"),
       "a signature file has an untrusted comment, a signature, a trusted comment and a global signature"},
      {"short signature", with_line(good, 1, "RUR/THX/Sd4HZ0sd"), "the signature line is not the Base64 of 74 bytes"},
      {"not Base64", with_line(good, 1, "not base64!"), "the signature line is not the Base64 of 74 bytes"},
      {"other algorithm", with_line(good, 1, base64(raw)), "the signature algorithm is neither Ed nor ED"},
      {"short global signature", with_line(good, 3, "DE/wlA0s"),
       "the global signature line is not the Base64 of 64 bytes"},
  };
  for (const auto& c : cases) {
    auto s = parse_minisign_signature_file(c.text);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }

  const auto pub = read_file(updater_fixture("trusted.pub"));
  auto key_line = line_of(pub, 1);
  auto key_raw = *decode_base64(key_line);
  // The key's algorithm byte is changed so the key no longer reads as Ed25519.
  key_raw[1] = 'D';
  struct KeyCase {
    const char* what;
    std::string text;
    std::string error;
  } key_cases[] = {
      {"one line", key_line, "a public key file has an untrusted comment line and a key line"},
      {"signature as key", good, "a public key file has an untrusted comment line and a key line"},
      {"short key", "untrusted comment: k\nRWR/THX/\n", "the key line is not the Base64 of 42 bytes"},
      {"not Ed25519", "untrusted comment: k\n" + base64(key_raw) + "\n", "the key is not an Ed25519 key"},
  };
  for (const auto& c : key_cases) {
    auto k = parse_minisign_public_key_file(c.text);
    ASSERT_FALSE(k) << c.what;
    EXPECT_EQ(k.error(), c.error) << c.what;
  }
}

}  // namespace
