/*
 * Parses minisign public key and signature files and checks a downloaded file against them with
 * libsodium. Both parsers split the text into lines, Base64-decode each binary line to an exact
 * length, and slice the bytes into an algorithm tag, a key id and the key or signature.
 * verify_minisign_file first compares key ids. It then verifies the Ed25519 signature, either over
 * a BLAKE2b hash of the file read in pieces or over the whole content held in memory. Last, it
 * verifies the global signature over the signature followed by the trusted comment. Each public
 * entry point that reaches libsodium calls ensure_sodium first.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/unique_fd.hpp"

namespace kembry::updater {

namespace {

// The function-local static runs sodium_init at most once, even with concurrent callers. A failed
// result is remembered, so every later call throws again instead of retrying.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines of a minisign file; a final line break is optional and CR before LF is dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break leaves no empty last line: "a\nb\n" gives ["a","b"]. An empty middle line
  // is kept, so "a\n\nb" gives three lines, and the callers' line counts then refuse a key or
  // signature file with a blank line.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<unsigned char, N>& out) {
  // The decoded length must equal N exactly, so a line that decodes to 41 or 43 bytes for a
  // 42-byte array is refused rather than truncated or zero-padded.
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

using FileDescriptor = platform::UniqueFd;

// Calls `take` with each piece of the file.
template <typename Take>
std::expected<void, std::string> read_pieces(const std::filesystem::path& file, Take take) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), error_text(errno)));
  // One 256 KiB buffer is reused for every read. `take` sees only the first n bytes, and those are
  // overwritten by the next read.
  std::vector<unsigned char> buffer(256 * 1024);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other negative result ends with the errno
    // text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), error_text(errno)));
    if (n == 0) return {};
    take(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // Every four Base64 characters give at most three bytes, and 3 more cover a short last group: 44
  // characters get a 36-byte buffer. With no ignore set, decoding stops at the first character
  // sodium does not accept, and the end-pointer check then refuses the text unless all of it was
  // consumed.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text) {
  auto lines = file_lines(text);
  // Exactly two lines are accepted, so a bare key line or any extra line fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("a public key file has an untrusted comment line and a key line");
  }
  // The 42 decoded bytes are a two-byte tag, which must be "Ed", the 8-byte key id at offset 2 and
  // the 32-byte key at offset 10.
  std::array<unsigned char, 42> raw{};
  if (!decode_exact(lines[1], raw)) return std::unexpected("the key line is not the Base64 of 42 bytes");
  if (raw[0] != 'E' || raw[1] != 'd') return std::unexpected("the key is not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(
        "a signature file has an untrusted comment, a signature, a trusted comment and a global signature");
  }
  // The 74 bytes are a two-byte algorithm tag, the 8-byte key id at offset 2 and the 64-byte
  // signature at offset 10.
  std::array<unsigned char, 74> raw{};
  if (!decode_exact(lines[1], raw)) return std::unexpected("the signature line is not the Base64 of 74 bytes");
  MinisignSignature s;
  if (raw[0] == 'E' && raw[1] == 'D') {
    s.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    s.prehashed = false;
  } else {
    return std::unexpected("the signature algorithm is neither Ed nor ED");
  }
  std::memcpy(s.key_id.data(), raw.data() + 2, 8);
  std::memcpy(s.signature.data(), raw.data() + 10, 64);
  // Everything after the prefix is kept byte for byte, leading spaces included, because the global
  // signature is checked over exactly this text.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], s.global_signature)) {
    return std::unexpected("the global signature line is not the Base64 of 64 bytes");
  }
  return s;
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string text;
  // Bytes are printed from the last index down to the first, two upper-case hex digits each, so id
  // bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

std::expected<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                                      const MinisignSignature& signature,
                                                      const MinisignPublicKey& key) {
  ensure_sodium();
  // The ids are compared before any cryptography, so an update signed with another key is reported
  // with both ids instead of as a bad signature.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("the update is signed with key {}, not with this build's update key {}",
                                       minisign_key_id_text(signature.key_id), minisign_key_id_text(key.key_id)));
  }
  bool valid = false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // No key and the full 64-byte output are used; this digest, not the file, is the message the
    // "ED" signature covers.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    auto read =
        read_pieces(file, [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&state, p, n); });
    // A read error returns before any verification, and the partial hash is discarded.
    if (!read) return std::unexpected(read.error());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    valid = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    // The whole file is collected first because detached verification takes the message in one
    // piece.
    std::vector<unsigned char> content;
    auto read =
        read_pieces(file, [&](const unsigned char* p, std::size_t n) { content.insert(content.end(), p, p + n); });
    if (!read) return std::unexpected(read.error());
    valid =
        crypto_sign_verify_detached(signature.signature.data(), content.data(), content.size(), key.key.data()) == 0;
  }
  if (!valid) return std::unexpected("the signature does not match the downloaded update");
  // The global signature covers the 64 signature bytes followed by the trusted comment. A trusted
  // comment copied next to a different signature therefore fails this check, even though the file
  // signature itself passed.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment of the signature is not signed by the update key");
  }
  return {};
}

}  // namespace kembry::updater
