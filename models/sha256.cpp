/*
 * Hashes with an OpenSSL EVP context, directly or on a worker thread. BackgroundSha256::update
 * copies each chunk into a queued buffer, reusing one from spare_ when it can; run hashes queued
 * buffers in order and hands them back. finish_hex first stops the worker, which drains the queue
 * before exiting, and only then reads the digest.
 */
#include "models/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kembry::models {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    // Throwing here means every constructed Sha256 holds an initialised context.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  // Re-initialising after the final step lets the same hasher start a new digest.
  reset();
  return hex_digest(digest, length);
}

void Sha256::reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

BackgroundSha256::BackgroundSha256(std::size_t max_queued)
    : max_queued_(max_queued), worker_([this] { run(); }) {}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mutex_);
  // The queued_ == 0 case admits a chunk larger than max_queued_ on its own: with 16 MiB allowed,
  // a 20 MiB chunk waits only for an empty queue rather than forever.
  changed_.wait(lock, [&] { return queued_ == 0 || queued_ + bytes.size() <= max_queued_; });
  std::string buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.assign(bytes.data(), bytes.size());
  queued_ += buffer.size();
  queue_.push_back(std::move(buffer));
  changed_.notify_all();
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    // Reached only once closing_ is set and the queue is empty, so every chunk fed before stop is
    // hashed.
    if (queue_.empty()) return;
    std::string buffer = std::move(queue_.front());
    queue_.pop_front();
    // Hashing outside the lock lets update enqueue the next chunk meanwhile.
    lock.unlock();
    sha_.update(buffer);
    lock.lock();
    queued_ -= buffer.size();
    if (spare_.size() < 4) spare_.push_back(std::move(buffer));
    changed_.notify_all();
  }
}

void BackgroundSha256::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // After the first join the thread is not joinable, so the destructor's second stop does nothing.
  if (worker_.joinable()) worker_.join();
}

std::string BackgroundSha256::finish_hex() {
  stop();
  return sha_.finish_hex();
}

std::string hex_digest(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace kembry::models
