#pragma once
// Listing every file of a Hugging Face or ModelScope repository at one revision.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/repository_files.hpp"

namespace kembry::models {

inline constexpr std::string_view kRepositoryUserAgent = "Kembry/0.1 Transformers repository manager";

struct ListingEnvironment {
  RepositoryBases bases;
  std::string extra_ca_file;
  // A server that keeps answering with a next page must not keep the listing going for ever.
  std::size_t max_pages = 10'000;
};

// {file_count, files, platform, repository, revision, total_size_bytes}
std::expected<json, std::string> list_repository_files(const ListingEnvironment& env, std::string_view platform,
                                                       std::string_view repository, std::string_view revision);

}  // namespace kembry::models
