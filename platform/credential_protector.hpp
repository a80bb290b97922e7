#pragma once
// Sealing of small secrets so that only the same user on the same machine can open them:
// the Linux form of per-user data protection. A random key file (0600, never leaves the
// machine) is bound to the machine id and the user id through keyed BLAKE2b, and the secret
// is sealed with XSalsa20-Poly1305; a sealed blob copied to another machine or account, or
// opened with another key file, fails to open.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kembry::platform {

class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  // The error is a cause for the caller's own fixed text; it never holds the secret.
  virtual std::expected<std::string, std::string> protect(std::string_view plain) = 0;
  virtual std::expected<std::string, std::string> unprotect(std::string_view sealed) = 0;
};

struct FileKeyProtectorOptions {
  std::filesystem::path key_file;         // created on first protect; its folder made 0700
  std::filesystem::path machine_id_file;  // /etc/machine-id on a normal system
  uid_t uid = 0;
};

class FileKeyProtector final : public CredentialProtector {
 public:
  explicit FileKeyProtector(FileKeyProtectorOptions options);
  std::expected<std::string, std::string> protect(std::string_view plain) override;
  std::expected<std::string, std::string> unprotect(std::string_view sealed) override;

 private:
  // The sealing key of this user on this machine; the key file is made only when `create`.
  std::expected<std::string, std::string> sealing_key(bool create) const;
  FileKeyProtectorOptions options_;
  bool sodium_ready_ = false;
};

// $XDG_DATA_HOME/Kembry/credential.key (else ~/.local/share/Kembry/...), /etc/machine-id (or
// D-Bus's copy where it is missing) and the real user id. An unset home leaves the key path
// empty, which makes every operation fail.
FileKeyProtectorOptions default_file_key_options();
std::shared_ptr<CredentialProtector> make_default_credential_protector();

}  // namespace kembry::platform
