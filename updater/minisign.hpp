#pragma once
// minisign signatures checked with libsodium: Ed25519 over the file ("Ed", the legacy form) or
// over its BLAKE2b-512 hash ("ED", prehashed), plus the global signature that binds the
// trusted comment to the signature. The untrusted comment is never relied on.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kembry::updater {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Standard Base64 with padding, nothing else allowed.
std::optional<std::string> decode_base64(std::string_view text);

// The text of a public key file: "untrusted comment: ..." and the key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text);
// The text of a .minisig file: untrusted comment, signature, trusted comment, global signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text);

// The id as minisign prints it: 16 upper-case hex digits.
std::string minisign_key_id_text(const MinisignKeyId& id);

// Key id, the signature over the file's bytes, then the trusted comment's signature. The file
// is read in pieces for "ED"; "Ed" signs the whole content, which is then read into memory.
std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                      const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace kembry::updater
