/*
 * Builds a fresh P-256 certificate authority and a server certificate it signs, with OpenSSL, and
 * writes both plus the server key as PEM files. make_cert fills one X509 for either role: without
 * an issuer it names itself as issuer and is self-signed, otherwise it takes the issuer's subject.
 * Keys and certificates live in unique_ptr with OpenSSL's free functions, and each failure passed
 * to check throws runtime_error. shared_test_certificates makes one set per process on first use.
 */
#include "tests/support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace kembry::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, EVP_PKEY* signer_key, X509* issuer, const char* common_name, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Version value 2 is X.509 v3, which the extensions added below require.
  X509_set_version(x, 2);
  unsigned char serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the random 8-byte serial positive as a signed ASN.1 integer.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  // Valid from an hour before now, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kembry tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer so the authority key identifier can copy its key id; for the CA
  // the issuer is the certificate itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ca) {
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Covers IPv4 and IPv6 loopback and localhost, so a client may reach the server by any of
    // them.
    add_ext(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:::1");
  }
  // For the CA signer_key is its own key, which makes it self-signed.
  check(X509_sign(x, signer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string cert_pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The returned pointer points into the BIO's buffer, so the bytes are copied into out before
  // BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Written with no cipher, so the key file needs no passphrase to load.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  Cert ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "Kembry test CA", true);
  // Signed with the CA key and naming the CA as issuer, so trusting ca.pem alone verifies it.
  Cert server = make_cert(server_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false);
  TestCertificates out;
  out.ca_pem = cert_pem(ca.get());
  out.server_cert_pem = cert_pem(server.get());
  out.server_key_pem = key_pem(server_key.get());
  out.ca_file = dir / "ca.pem";
  out.server_cert_file = dir / "server.pem";
  out.server_key_file = dir / "server.key";
  std::filesystem::create_directories(dir);
  write_file(out.ca_file, out.ca_pem);
  write_file(out.server_cert_file, out.server_cert_pem);
  write_file(out.server_key_file, out.server_key_pem);
  return out;
}

const TestCertificates& shared_test_certificates() {
  // Function-local statics are made once, even across threads; certs is destroyed before dir,
  // whose removal then deletes the files at exit.
  static TempDir dir;
  static TestCertificates certs = make_test_certificates(dir.path());
  return certs;
}

}  // namespace kembry::test
