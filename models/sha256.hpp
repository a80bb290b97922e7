#pragma once
// Streaming SHA-256 (OpenSSL EVP).
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// SHA-256 on a thread of its own, so hashing overlaps with the transfer that feeds it. At most
// `max_queued` bytes wait at a time: `update` blocks beyond that, which bounds the memory.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(std::size_t max_queued = 16u << 20);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // Waits for everything fed so far; the hasher cannot be fed afterwards.
  std::string finish_hex();

 private:
  void run();
  void stop();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // buffers handed back by the worker, reused by `update`
  std::size_t queued_ = 0;
  bool closing_ = false;
  Sha256 sha_;
  std::thread worker_;
};

// Each byte as two lower-case hex digits.
std::string hex_digest(const unsigned char* bytes, std::size_t size);

}  // namespace kembry::models
