/*
 * Keeps the last login's refresh token as a small JSON text, sealed by a credential protector, in
 * a private folder under the user's config home. Saving serializes, seals, then writes the file
 * atomically. Loading reads, unseals and parses, and the plain text lives only in a Wiped holder
 * that zeroes it when it goes out of scope. Every file step resolves the path through
 * stored_auth_path, which creates the folder first. Callers that read the token, ask the service
 * and write back hold hold_credential's lock around that whole sequence.
 */
#include "account/credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/json_text.hpp"
#include "platform/private_files.hpp"

namespace kembry::account {
namespace {

constexpr const char* kFolder = "Kembry";
constexpr const char* kFile = "auth.dpapi";

// Plain text of the credential is wiped once it has been sealed or parsed.
struct Wiped {
  std::string bytes;
  // The buffer is zeroed in place before the string frees it, so the token does not linger in
  // released memory; an empty string has nothing to wipe.
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::optional<std::filesystem::path> config_home_from_environment() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only absolute values count: with XDG_CONFIG_HOME=cfg and HOME=/home/u the result is
  // /home/u/.config.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::string serialize_stored_auth(std::string_view refresh_token) {
  ordered_json doc = ordered_json::object();
  doc["refresh_token"] = std::string(refresh_token);
  return to_compact_json(doc);
}

std::expected<StoredAuth, std::string> parse_stored_auth(std::string_view text) {
  json doc;
  try {
    doc = read_json(text);
  } catch (const std::exception& e) {
    return std::unexpected(json_error_text(e));
  }
  if (!doc.is_object()) return std::unexpected(fmt::format("expected an object, found {}", doc.type_name()));
  auto it = doc.find("refresh_token");
  if (it == doc.end()) return std::unexpected("missing field `refresh_token`");
  if (!it->is_string()) return std::unexpected(fmt::format("`refresh_token` must be a string, found {}", it->type_name()));
  return StoredAuth{it->get<std::string>()};
}

CredentialStore::CredentialStore(std::optional<std::filesystem::path> config_home,
                                 std::shared_ptr<platform::CredentialProtector> protector)
    : config_home_(std::move(config_home)), protector_(std::move(protector)) {}

CredentialStore CredentialStore::from_environment() {
  return CredentialStore(config_home_from_environment(), platform::make_default_credential_protector());
}

std::expected<std::filesystem::path, std::string> CredentialStore::stored_auth_path() const {
  if (!config_home_) return std::unexpected("无法定位 Windows 用户配置目录");
  auto folder = *config_home_ / kFolder;
  // This runs on every call, so loading and clearing also create the folder when it is missing.
  if (auto made = platform::ensure_private_directory(folder); !made) {
    return std::unexpected(fmt::format("创建账号数据目录失败：{}", error_text(made.error())));
  }
  return folder / kFile;
}

platform::FileLock CredentialStore::hold_credential() const {
  auto path = stored_auth_path();
  if (!path) return {};
  auto locked = platform::FileLock::acquire(path->parent_path() / ".auth.lock", platform::LockWait::block);
  if (!locked) return {};
  locked->second.remove_when_done();
  return std::move(locked->second);
}

std::expected<std::optional<StoredAuth>, std::string> CredentialStore::load_stored_auth() const {
  auto path = stored_auth_path();
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  // Only a missing file means nothing is stored; any other lstat failure falls through to the
  // read.
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return std::optional<StoredAuth>{};
  auto sealed = read_file_bytes(*path);
  if (!sealed) return std::unexpected(fmt::format("读取登录凭证失败：{}", error_text(sealed.error())));
  auto plain = protector_->unprotect(*sealed);
  if (!plain) return std::unexpected("Windows DPAPI 解密登录凭证失败");
  // The unsealed text is moved into the holder, so every return below, the format error included,
  // zeroes it.
  Wiped text{std::move(*plain)};
  auto auth = parse_stored_auth(text.bytes);
  if (!auth) return std::unexpected(fmt::format("登录凭证格式错误：{}", auth.error()));
  return std::optional<StoredAuth>(std::move(*auth));
}

std::expected<void, std::string> CredentialStore::save_stored_auth(std::string_view refresh_token) const {
  // Sealing happens before the path is resolved, so a protector failure touches no folder or file.
  Wiped text{serialize_stored_auth(refresh_token)};
  auto sealed = protector_->protect(text.bytes);
  if (!sealed) return std::unexpected("Windows DPAPI 加密登录凭证失败");
  auto path = stored_auth_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::write_private_file_atomically(*path, *sealed); !written) {
    return std::unexpected(fmt::format("保存登录凭证失败：{}", error_text(written.error())));
  }
  return {};
}

std::expected<void, std::string> CredentialStore::clear_stored_auth() const {
  auto path = stored_auth_path();
  if (!path) return std::unexpected(path.error());
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path->c_str()) != 0) {
    int e = errno;
    if (e != ENOENT) return std::unexpected(fmt::format("清除本地登录凭证失败：{}", error_text(e)));
  }
  return {};
}

}  // namespace kembry::account
