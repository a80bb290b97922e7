#pragma once
// One loopback HTTPS server standing in for every outside service of the Transformers
// environments: the package index and its two mirrors, the PyTorch index and its mirror (all
// PEP 503 pages over the fake wheels), the package index's JSON page, GitHub's commit API,
// source archives and the runtime release with its mirror.
#include <filesystem>
#include <string>

#include "core/endpoints.hpp"
#include "tests/support/fake_server.hpp"

namespace kembry::test {

inline constexpr const char* kIndexPrefixes[] = {"/simple", "/pypi/web/simple", "/pypi/simple", "/pytorch/whl/cu128",
                                                 "/whl/cu128"};
inline constexpr const char* kRuntimeReleasePath = "/astral-sh/python-build-standalone/releases/download/20261110/";
inline constexpr const char* kRuntimeMirrorPath = "/github-release/astral-sh/python-build-standalone/20261110/";
inline constexpr const char* kPypiJsonPath = "/pypi/transformers/json";
inline constexpr const char* kGithubCommitPath = "/repos/huggingface/transformers/commits/main";

class LoopbackIndex {
 public:
  // Builds the fake wheels below `work` and serves them; the newest stable version is 4.57.1.
  explicit LoopbackIndex(const std::filesystem::path& work);

  FakeServer& server() { return server_; }
  // Every origin on this server, its CA trusted.
  core::Endpoints endpoints() const;
  const std::filesystem::path& wheels() const { return wheels_; }

  // The root page of one index prefix (what the latency probe asks), and the whole index.
  void set_index_root(const std::string& prefix, Response response);
  void fail_index(const std::string& prefix, int status);
  // The runtime archive under the release path and/or the mirror path (404 where not served).
  void serve_runtime_archive(const std::filesystem::path& archive, const std::string& name, bool release, bool mirror);
  // The commit API answers `sha`, and its source archive is served.
  void serve_development_commit(const std::string& sha, const std::filesystem::path& archive);

 private:
  std::filesystem::path wheels_;
  FakeServer server_;
};

}  // namespace kembry::test
