#pragma once
// One file of a model repository, as listed by Hugging Face or ModelScope or taken over by a
// folder import, and the pure rules of the listings: validation, entry reading, addresses and
// the Link header's next page.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"

namespace kembry::models {

struct RepositoryFile {
  std::string id;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::string url;
  std::optional<std::string> status;
  std::optional<std::string> local_path;
};

// SipHash-1-3 with a zero key over the path's bytes and 0xFF: "f-" and 16 lower-case hex digits.
std::string repository_file_id(std::string_view path);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Stable, by the paths' bytes.
void sort_repository_files(std::vector<RepositoryFile>& files);
json repository_file_json(const RepositoryFile& file);
// The sum of the sizes; a sum past the largest count stays there instead of wrapping around.
std::uint64_t total_size_bytes(const std::vector<RepositoryFile>& files);
json serialize_repository_files(const std::vector<RepositoryFile>& files);

inline constexpr std::string_view kHuggingFace = "huggingface";
inline constexpr std::string_view kModelScope = "modelscope";

struct RepositoryRequest {
  std::string platform;
  std::string repository;  // as received
  std::string owner;
  std::string name;
  std::string revision;  // trimmed, or the platform's default
};

std::expected<RepositoryRequest, std::string> validate_repository_request(std::string_view platform,
                                                                          std::string_view repository,
                                                                          std::string_view revision);

struct RepositoryBases {
  std::string huggingface;  // site address, https
  std::string modelscope;
};

// The base address with path segments appended (each percent-encoded as one segment) and
// a form-encoded query. `base_error` is the text when the base cannot take segments.
std::expected<std::string, std::string> address_with_segments(std::string_view base,
                                                              const std::vector<std::string>& segments,
                                                              const std::vector<std::pair<std::string, std::string>>& query,
                                                              std::string_view base_error);

std::expected<std::string, std::string> build_repository_file_url(const RepositoryBases& bases,
                                                                  std::string_view platform,
                                                                  std::string_view repository,
                                                                  std::string_view revision, std::string_view path);

std::expected<std::string, std::string> hugging_face_info_url(const RepositoryBases& bases, const RepositoryRequest& r);
std::expected<std::string, std::string> hugging_face_tree_url(const RepositoryBases& bases, const RepositoryRequest& r);
std::expected<std::string, std::string> modelscope_files_url(const RepositoryBases& bases, const RepositoryRequest& r);

struct ListedEntry {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
};

// The entry rules of each platform; none for an element that gives no file.
std::optional<ListedEntry> read_hugging_face_entry(const json& element);
std::optional<ListedEntry> read_modelscope_entry(const json& element);

// Data.Files, else data.files, when it is an array.
const json* modelscope_file_array(const json& root);

// The "sha" of a repository-information reply when it is a non-empty text.
std::optional<std::string> pinned_revision(const json& info);

// The next page from the first Link header's value. Only an absolute https address on
// `allowed_origin` is followed, so a reply cannot steer the listing to another host.
std::optional<std::string> next_page_address(std::optional<std::string_view> link_header,
                                             std::string_view allowed_origin);

}  // namespace kembry::models
