#pragma once
// The record every Transformers environment listing replies with: from files alone (cached), or
// from a probe run by the environment's own interpreter (live), and the newest release online.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "pyenv/layout.hpp"
#include "pyenv/settings.hpp"

namespace kembry::pyenv {

struct TransformersEnvironmentStatus {
  std::string id;
  std::string name;
  std::string kind;
  bool installed = false;
  std::string path;
  std::string python;
  std::string transformers_version;
  std::string torch_version;
  bool cuda_available = false;
  std::string source;
  std::string detail;
  std::string latest_version;
  bool update_available = false;
  std::string installed_revision;
};

ordered_json to_json(const TransformersEnvironmentStatus& status);

// Built from files alone: no process, no network.
TransformersEnvironmentStatus cached_transformers_status(const std::filesystem::path& environments_root,
                                                         const TransformersProfile& profile);

// Fills the probe's part of `status` (whose identity, path, python, latest and revision are
// set) from the probe run. A run that cannot start, fails, or answers without its JSON object
// is a failed probe.
void apply_environment_probe(TransformersEnvironmentStatus& status,
                             const std::expected<platform::ProcessResult, platform::RunError>& probe);

// Never fails: every failure is expressed in the record.
TransformersEnvironmentStatus check_transformers_environment(const PyEnvSettings& settings,
                                                             const std::filesystem::path& transformers,
                                                             std::string_view id, std::string_view name,
                                                             std::string_view kind, std::string_view source,
                                                             std::string_view latest);

// The newest release on the package index ("stable") or the newest commit of the main branch
// (every other channel). A commit id is accepted only as 40 hex digits.
std::expected<std::string, std::string> check_transformers_latest(const PyEnvSettings& settings,
                                                                  std::string_view channel);

// The body of a reply the query accepted, read for the channel.
std::expected<std::string, std::string> latest_from_reply_body(std::string_view channel, std::string_view body);

bool is_commit_id(std::string_view text);

}  // namespace kembry::pyenv
