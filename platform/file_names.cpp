/*
 * Derives names from another name so they fit in one directory entry, and asks the file system for
 * its real name limit. A name that is too long keeps its UTF-8-safe start, then gets "~" and a
 * short SHA-256 hash of the whole name, so every process derives the same result.
 */
#include "platform/file_names.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace kembry::platform {

namespace {

constexpr std::size_t kHashDigits = 16;

// Builds hex from the first 8 digest bytes. A failed digest leaves size 0, and the result is then
// 16 zeros.
std::string short_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string out;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) size = 0;
  for (unsigned int i = 0; i < size && out.size() < kHashDigits; ++i) out += fmt::format("{:02x}", digest[i]);
  // Without a digest (no usable OpenSSL) the name is still cut to fit; it only loses uniqueness.
  out.resize(kHashDigits, '0');
  return out;
}

}  // namespace

std::string fit_name(std::string_view name, std::size_t reserved) {
  if (name.size() + reserved <= kMaxNameBytes) return std::string(name);
  // This is the room left for the kept start after the reserved bytes, "~" and 16 hex digits.
  // Example: a 300-byte name with 6 reserved bytes keeps 255 - 6 - 16 - 1 = 232 bytes, so the
  // result is 249 bytes, or 255 with prefix and suffix. Backing off a split character makes it
  // shorter.
  const std::size_t room = kMaxNameBytes > reserved + kHashDigits + 1 ? kMaxNameBytes - reserved - kHashDigits - 1 : 0;
  std::size_t cut = std::min(room, name.size());
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}~{}", name.substr(0, cut), short_hash(name));
}

std::filesystem::path derived_path(const std::filesystem::path& path, std::string_view prefix,
                                   std::string_view suffix) {
  // Only the file name is shortened, never the folder. Example: "/d/model.gguf" with "." and
  // ".lock" gives "/d/.model.gguf.lock".
  const std::string name = fit_name(path.filename().native(), prefix.size() + suffix.size());
  return path.parent_path() / fmt::format("{}{}{}", prefix, name, suffix);
}

std::size_t name_max_at(const std::filesystem::path& folder) {
  std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  // Bounded by the path's components: each step drops one.
  for (;;) {
    errno = 0;
    // errno is cleared first because -1 also means "no limit" with errno unchanged. A missing
    // folder (ENOENT, ENOTDIR) moves the query to its parent. Any other failure, or a zero answer,
    // falls back to kMaxNameBytes.
    long max = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (max > 0) return static_cast<std::size_t>(max);
    if (max == 0 || (errno != ENOENT && errno != ENOTDIR)) return kMaxNameBytes;
    auto parent = at.parent_path();
    if (parent.empty() || parent == at) return kMaxNameBytes;
    at = std::move(parent);
  }
}

}  // namespace kembry::platform
