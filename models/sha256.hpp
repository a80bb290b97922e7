#pragma once
// Streaming SHA-256 (OpenSSL EVP).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kembry::models {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far, as 64 lower-case hex digits; the hasher starts over.
  std::string finish_hex();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Each byte as two lower-case hex digits.
std::string hex_digest(const unsigned char* bytes, std::size_t size);

}  // namespace kembry::models
