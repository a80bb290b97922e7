#pragma once
// A throw-away certificate authority and a server certificate for loopback HTTPS tests, made
// with OpenSSL at test time (nothing is checked in, nothing expires between runs).
#include <filesystem>
#include <string>

namespace kembry::test {

struct TestCertificates {
  std::filesystem::path ca_file;           // the CA certificate (PEM): the client's extra CA
  std::filesystem::path server_cert_file;  // server certificate (PEM) for 127.0.0.1, localhost, ::1
  std::filesystem::path server_key_file;   // its private key (PEM)
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A new CA and server certificate, written as ca.pem, server.pem and server.key into `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// One set for the whole process, in a temporary folder removed at exit. Every FakeServer uses
// it unless told otherwise, so one CA file covers all of a test's servers.
const TestCertificates& shared_test_certificates();

}  // namespace kembry::test
