#include "tests/pyenv/index_kit.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "tests/pyenv/python_kit.hpp"
#include "tests/support/temp_dir.hpp"

namespace kembry::test {
namespace fs = std::filesystem;

namespace {

// PEP 503: /<prefix>/<project>/ lists the project's files; anything else is unknown.
Handler project_pages(std::string prefix, json index) {
  return [prefix = std::move(prefix), index = std::move(index)](const RecordedRequest& r) {
    std::string project = r.path.substr(prefix.size() + 1);
    if (!project.empty() && project.back() == '/') project.pop_back();
    auto files = index.find(project);
    if (project.empty() || project.find('/') != std::string::npos || files == index.end()) return Response::with_status(404);
    std::string html = "<!DOCTYPE html><html><body>\n";
    for (const auto& f : *files) {
      const auto name = f.get<std::string>();
      html += fmt::format("<a href=\"/files/{0}\">{0}</a><br/>\n", name);
    }
    return Response::text(200, html + "</body></html>\n", "text/html");
  };
}

}  // namespace

LoopbackIndex::LoopbackIndex(const fs::path& work) : wheels_(work / "wheels") {
  build_fake_wheels(wheels_);
  server_.serve_directory("/files/", wheels_);
  for (const char* prefix : kIndexPrefixes) set_index_root(prefix, {});
  server_.route(kPypiJsonPath, Response::json(R"({"info":{"version":"4.57.1"}})"));
}

core::Endpoints LoopbackIndex::endpoints() const {
  core::Endpoints e;
  const auto origin = server_.origin();
  for (auto* field : {&e.github_web_origin, &e.github_api_origin, &e.github_release_mirror_origin, &e.pypi_origin,
                      &e.pypi_mirror_origin, &e.pypi_mirror2_origin, &e.pytorch_index_origin,
                      &e.pytorch_mirror_origin, &e.huggingface_origin, &e.modelscope_origin}) {
    *field = origin;
  }
  e.extra_ca_file = server_.ca_file().string();
  return e;
}

void LoopbackIndex::set_index_root(const std::string& prefix, Response response) {
  if (response.body.size() == 0) response.body = Body::bytes("<!DOCTYPE html><html><body></body></html>\n");
  server_.route(prefix, std::move(response));
  server_.route_prefix(prefix + "/", project_pages(prefix, json::parse(read_file(wheels_ / "index.json"))));
}

void LoopbackIndex::fail_index(const std::string& prefix, int status) {
  server_.route(prefix, Response::with_status(status));
  server_.route_prefix(prefix + "/", Response::with_status(status));
}

void LoopbackIndex::serve_runtime_archive(const fs::path& archive, const std::string& name, bool release, bool mirror) {
  auto served = [&](bool on) { return on ? Response{.body = Body::file(archive)} : Response::with_status(404); };
  server_.route(std::string(kRuntimeReleasePath) + name, served(release));
  server_.route(std::string(kRuntimeMirrorPath) + name, served(mirror));
}

void LoopbackIndex::serve_development_commit(const std::string& sha, const fs::path& archive) {
  server_.route(kGithubCommitPath, Response::json(fmt::format(R"({{"sha":"{}","commit":{{}}}})", sha)));
  server_.route(fmt::format("/huggingface/transformers/archive/{}.zip", sha),
                Response{.headers = {{"Content-Type", "application/zip"}}, .body = Body::file(archive)});
}

}  // namespace kembry::test
