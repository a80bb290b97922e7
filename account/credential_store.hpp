#pragma once
// The one thing the member account keeps across restarts: the refresh token of the last
// login, sealed for this user on this machine in $XDG_CONFIG_HOME/Kembry/auth.dpapi.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_protector.hpp"
#include "platform/file_lock.hpp"

namespace kembry::account {

struct StoredAuth {
  std::string refresh_token;
};

class CredentialStore {
 public:
  // `config_home` is the folder that holds "Kembry"; nullopt when it cannot be located.
  CredentialStore(std::optional<std::filesystem::path> config_home,
                  std::shared_ptr<platform::CredentialProtector> protector);

  // $XDG_CONFIG_HOME (else ~/.config) and the default protector.
  static CredentialStore from_environment();

  // The file's path, after making sure its private folder exists.
  std::expected<std::filesystem::path, std::string> stored_auth_path() const;
  // nullopt when nothing is stored.
  std::expected<std::optional<StoredAuth>, std::string> load_stored_auth() const;
  // Replaces the stored credential whole; a failed save keeps the earlier one.
  std::expected<void, std::string> save_stored_auth(std::string_view refresh_token) const;
  std::expected<void, std::string> clear_stored_auth() const;
  // Held by a session step that reads the credential, asks the service and writes it back, so
  // two processes never both send (and rotate) one refresh token. Waits for the holder; an
  // unusable folder gives a lock that holds nothing (the file steps then report it).
  platform::FileLock hold_credential() const;

 private:
  std::optional<std::filesystem::path> config_home_;
  std::shared_ptr<platform::CredentialProtector> protector_;
};

// Compact {"refresh_token":...}; other members are ignored when read back.
std::string serialize_stored_auth(std::string_view refresh_token);
std::expected<StoredAuth, std::string> parse_stored_auth(std::string_view text);

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config, else nullopt.
std::optional<std::filesystem::path> config_home_from_environment();

}  // namespace kembry::account
