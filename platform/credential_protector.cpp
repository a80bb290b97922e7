/*
 * Seals small secrets with libsodium secretbox under a key derived for this user on this machine.
 * sealing_key reads the random 32-byte key file, making it first when asked, and reads the machine
 * id. It then hashes a label, the machine id and the uid, keyed by the file key, into the
 * secretbox key. protect may create the key file; unprotect only reads it. A sealed blob is the
 * magic prefix, a random nonce and the secretbox output.
 */
#include "platform/credential_protector.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace kembry::platform {
namespace {

// Prefix of every sealed blob; unprotect refuses input without it before reading any key.
constexpr std::string_view kMagic = "KMB1";
// Hashed first in the binding; changing it changes every derived key, so existing blobs would stop
// opening.
constexpr std::string_view kContext = "kembry-cred-v1";
constexpr std::size_t kKeyFileBytes = 32;
static_assert(crypto_secretbox_KEYBYTES == 32);

// Key material is wiped when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// O_NOFOLLOW makes a symbolic link at the final path component fail to open. The size check
// follows each 256-byte read, so at most limit plus 256 bytes are held before refusing.
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", path.string(), os_error_text(e)));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: larger than {} bytes", path.string(), limit));
    }
  }
  ::close(fd);
  // The buffer last held part of the file, possibly key bytes.
  sodium_memzero(buf, sizeof buf);
  return out;
}

// A machine id ending in "\n" binds the same as one without it.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// Only an absolute XDG value counts; else HOME plus the fallback is used; else the empty path
// makes sealing_key fail with "no folder for the key file".
std::filesystem::path home_folder(const char* xdg_variable, const char* fallback_below_home) {
  const char* xdg = std::getenv(xdg_variable);
  // The base-directory rules ignore relative values.
  if (xdg && *xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home && home[0] == '/') return std::filesystem::path(home) / fallback_below_home;
  return {};
}

}  // namespace

FileKeyProtector::FileKeyProtector(FileKeyProtectorOptions options) : options_(std::move(options)) {
  // Idempotent and thread-safe.
  sodium_ready_ = sodium_init() >= 0;
}

std::expected<std::string, std::string> FileKeyProtector::sealing_key(bool create) const {
  if (!sodium_ready_) return std::unexpected("libsodium could not be initialised");
  if (options_.key_file.empty()) return std::unexpected("no folder for the key file");
  if (create) {
    if (auto dir = ensure_private_directory(options_.key_file.parent_path()); !dir) {
      return std::unexpected(fmt::format("{}: {}", options_.key_file.parent_path().string(),
                                         os_error_text(dir.error().value())));
    }
    struct stat st{};
    // Creation happens only when lstat reports the file missing; any other lstat error falls
    // through to the read below, which reports it.
    if (::lstat(options_.key_file.c_str(), &st) != 0 && errno == ENOENT) {
      Wiped fresh{std::string(kKeyFileBytes, '\0')};
      randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
      // A racing process may publish its key first; then both use that one.
      if (auto made = create_private_file_exclusively(options_.key_file, fresh.bytes); !made) {
        return std::unexpected(fmt::format("{}: {}", options_.key_file.string(), os_error_text(made.error().value())));
      }
    }
  }
  // A file over 1024 bytes is refused outright; a smaller one of the wrong length reaches the
  // check below.
  auto file_key = read_small_file(options_.key_file, 1024);
  if (!file_key) return std::unexpected(file_key.error());
  Wiped key{std::move(*file_key)};
  // Without create, as in unprotect, a wrong-length key is an error, so opening never rewrites the
  // key file.
  if (key.bytes.size() != kKeyFileBytes) {
    if (!create) {
      return std::unexpected(fmt::format("{}: not a {}-byte key", options_.key_file.string(), kKeyFileBytes));
    }
    // Nothing was ever sealed with a key of the wrong length, so replacing it loses nothing
    // and keeps a damaged key file from blocking every later login.
    key.bytes.assign(kKeyFileBytes, '\0');
    randombytes_buf(key.bytes.data(), key.bytes.size());
    if (auto written = write_private_file_atomically(options_.key_file, key.bytes); !written) {
      return std::unexpected(fmt::format("{}: {}", options_.key_file.string(), os_error_text(written.error().value())));
    }
  }
  auto machine_id = read_small_file(options_.machine_id_file, 4096);
  if (!machine_id) return std::unexpected(machine_id.error());
  // Label, NUL, trimmed machine id, NUL, decimal uid; the NULs keep the fields from running
  // together. Keyed BLAKE2b turns this into the 32-byte key; another machine id, uid or key file
  // gives an unrelated key.
  std::string binding(kContext);
  binding += '\0';
  binding += trimmed(std::move(*machine_id));
  binding += '\0';
  binding += std::to_string(options_.uid);
  std::string sealing(crypto_secretbox_KEYBYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(sealing.data()), sealing.size(),
                     reinterpret_cast<const unsigned char*>(binding.data()), binding.size(),
                     reinterpret_cast<const unsigned char*>(key.bytes.data()), key.bytes.size());
  return sealing;
}

std::expected<std::string, std::string> FileKeyProtector::protect(std::string_view plain) {
  auto key = sealing_key(true);
  if (!key) return std::unexpected(key.error());
  Wiped k{std::move(*key)};
  std::string out(kMagic);
  // Layout: magic (4 bytes), nonce (24), MAC (16), then ciphertext as long as the plaintext; a
  // 10-byte secret seals to 54 bytes.
  out.resize(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  // A fresh nonce each call makes two seals of the same secret differ.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(k.bytes.data()));
  return out;
}

std::expected<std::string, std::string> FileKeyProtector::unprotect(std::string_view sealed) {
  // head is 28 bytes, so anything under 44 cannot hold a MAC; exactly 44 opens to an empty secret.
  constexpr std::size_t head = kMagic.size() + crypto_secretbox_NONCEBYTES;
  if (sealed.size() < head + crypto_secretbox_MACBYTES || sealed.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected("not a sealed credential");
  }
  auto key = sealing_key(false);
  if (!key) return std::unexpected(key.error());
  Wiped k{std::move(*key)};
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  std::string plain(sealed.size() - head - crypto_secretbox_MACBYTES, '\0');
  // Any changed byte, or a key from another machine, user or key file, fails the MAC check, and no
  // plaintext is returned.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(sealed.data() + head), sealed.size() - head,
                                 nonce, reinterpret_cast<const unsigned char*>(k.bytes.data())) != 0) {
    return std::unexpected("the seal does not open with this user's key on this machine");
  }
  return plain;
}

FileKeyProtectorOptions default_file_key_options() {
  FileKeyProtectorOptions options;
  auto data_home = home_folder("XDG_DATA_HOME", ".local/share");
  if (!data_home.empty()) options.key_file = data_home / "Kembry" / "credential.key";
  options.machine_id_file = "/etc/machine-id";
  std::error_code ec;
  // The error_code form keeps a failing check from throwing; a missing file falls back to D-Bus's
  // copy.
  if (!std::filesystem::exists(options.machine_id_file, ec)) options.machine_id_file = "/var/lib/dbus/machine-id";
  options.uid = ::getuid();
  return options;
}

std::shared_ptr<CredentialProtector> make_default_credential_protector() {
  return std::make_shared<FileKeyProtector>(default_file_key_options());
}

}  // namespace kembry::platform
