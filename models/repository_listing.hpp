#pragma once
// Listing every file of a Hugging Face or ModelScope repository at one revision.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/repository_files.hpp"

namespace kembry::models {

inline constexpr std::string_view kRepositoryUserAgent = "Kembry/0.1 Transformers repository manager";

// What one listing reads in all (every page and the repository information together): far
// above the listing of any model repository (some 100,000 files), and a bound on the memory a
// server can make a listing take.
inline constexpr std::uint64_t kListingReplyLimit = 64ull << 20;

struct ListingEnvironment {
  RepositoryBases bases;
  std::string extra_ca_file;
  // A server that keeps answering with a next page must not keep the listing going for ever.
  std::size_t max_pages = 10'000;
  std::uint64_t max_reply_bytes = kListingReplyLimit;
  std::chrono::milliseconds connect_timeout{25'000};
  std::chrono::milliseconds request_timeout{90'000};  // each request, from sending until its body is read
};

// {file_count, files, platform, repository, revision, total_size_bytes}
std::expected<json, std::string> list_repository_files(const ListingEnvironment& env, std::string_view platform,
                                                       std::string_view repository, std::string_view revision);

}  // namespace kembry::models
