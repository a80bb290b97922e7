// `kembry invoke` of the environment commands as a whole process against the loopback fake,
// reached through KEMBRY_ENDPOINTS_FILE, with a fake nvidia-smi on PATH.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/engines/fake_github.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh loopback fake, a scratch dir_ holding the endpoints file and the fake GPU
// query script, and a separate root_ that the commands install into. Keeping root_ apart means
// listings of the install root never see endpoints.json or bin/.
class Invoke : public ::testing::Test {
 protected:
  Invoke() {
    // The endpoints file copies every origin from the fake, so the child process, which finds the
    // file through KEMBRY_ENDPOINTS_FILE, sends all its requests to the loopback fake.
    auto e = github_.endpoints();
    json file = {{"github_web_origin", e.github_web_origin}, {"github_api_origin", e.github_api_origin},
                 {"environment_library_url", e.environment_library_url}, {"extra_ca_file", e.extra_ca_file}};
    test::write_file(dir_ / "endpoints.json", file.dump());
    // The script prints one fixed line of card name and driver version. invoke() puts dir_/bin
    // first on the child's PATH, so the child finds this script before any tool of the same name.
    test::write_file(dir_ / "bin/nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090, 560.35.03'\n");
    // The execute bit is added so that the child can run the script.
    fs::permissions(dir_ / "bin/nvidia-smi", fs::perms::owner_exec, fs::perm_options::add);
  }

  // Every output line as JSON: the events, then the reply.
  std::vector<ordered_json> invoke(const std::string& command, const json& args) {
    // The plainest locale a shell may start in: names outside ASCII must not depend on it.
    auto r = platform::run_process({.program = KEMBRY_BINARY,
                                    .args = {"invoke", command, args.dump()},
                                    .env_set = {{"KEMBRY_ENDPOINTS_FILE", (dir_ / "endpoints.json").string()},
                                                {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                                                {"LC_ALL", "C"},
                                                {"LANG", "C"}},
                                    .timeout = std::chrono::seconds(60)});
    // A process that fails to start or finish is only a non-fatal expectation here: its output is
    // read as empty, and the test goes on to report what is missing.
    EXPECT_TRUE(r) << r.error();
    std::vector<ordered_json> lines;
    std::istringstream in(r ? r->stdout_text : "");
    // Every stdout line must be one JSON value; a line that is not valid JSON makes parse throw,
    // which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    // When there is no output, stderr is printed, because that is where the cause shows.
    EXPECT_FALSE(lines.empty()) << (r ? r->stderr_text : "");
    return lines;
  }

  // github_ is declared before dir_, so both are built before the constructor body writes the
  // endpoints file from github_.
  test::FakeGitHub github_;
  test::TempDir dir_, root_;
};

// The archive holds one executable at build/bin/llama-server whose script reports marker. Running
// the installed server therefore shows which asset was actually unpacked.
std::string build(const std::string& marker) {
  return test::make_tar_gz({test::file_entry("build/bin/llama-server", test::fake_server_script(marker), 0755)});
}

}  // namespace

TEST_F(Invoke, RecommendAndInstallTheOfficialBuild) {
  json b1 = github_.publish("ggml-org/llama.cpp", "b6001",
                            {{"llama-b6001-bin-ubuntu-x64.tar.gz", build("cpu"), nullptr},
                             {"llama-b6001-bin-ubuntu-vulkan-x64.tar.gz", build("vulkan"), nullptr}});
  // Registers the release list under the exact query string that the command is expected to send.
  github_.release_list("ggml-org/llama.cpp", "per_page=100&page=1", json::array({b1}));

  auto rec = invoke("get_llama_cpp_release", json::object());
  ASSERT_EQ(rec.size(), 1u);
  const ordered_json& ok = rec[0]["ok"];
  // The fake tool reports a GPU, so the Vulkan asset is recommended over the CPU one. The exact
  // non-ASCII summary, produced under LC_ALL=C, shows that the output does not depend on the
  // locale.
  EXPECT_EQ(ok["recommended_variant"], "NVIDIA Vulkan");
  EXPECT_EQ(ok["hardware_summary"], "检测到 NVIDIA：NVIDIA GeForce RTX 4090，驱动版本 560.35.03");
  // ordered_json keeps the members in the order they were written, so this checks that tag is the
  // reply's first member.
  EXPECT_EQ(ok.begin().key(), "tag");

  auto lines = invoke("install_llama_cpp", {{"assetUrl", ok["recommended_url"].get<std::string>()},
                                            {"assetName", ok["recommended_asset"].get<std::string>()},
                                            {"version", ok["tag"].get<std::string>()},
                                            {"installRoot", root_.path().string()}});
  // The output must hold at least two progress events, followed by the reply.
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["event"], "llama-install-progress");
  // The progress event just before the reply reports completion.
  EXPECT_EQ(lines[lines.size() - 2]["payload"]["percent"], 100);
  const ordered_json& installed = lines.back()["ok"];
  auto run = platform::run_process({.program = installed["executable"].get<std::string>()});
  ASSERT_TRUE(run);
  // The output "vulkan" proves the recommended asset was installed, not the CPU build.
  EXPECT_EQ(run->stdout_text, "vulkan \n");

  auto listed = invoke("get_all_llama_cpp_installations", {{"environmentsRoot", root_.path().string()}});
  // The listing takes the version from the tag that was passed to install.
  EXPECT_EQ(listed.back()["ok"][0]["version"], "b6001");
}

TEST_F(Invoke, LibrarySyncDedicatedListAndInstall) {
  json fast = github_.publish("acme/fast", "v1", {{"fast-v1-bin-ubuntu-x64.tar.gz", build("fast"), nullptr}});
  github_.release_list("acme/fast", "per_page=30&page=1", json::array({fast}));
  // The library document served at this path names one environment. Its release_url points at the
  // fake's release page for acme/fast, so the page is paged with per_page=30 rather than the 100
  // used for the official list.
  github_.hub.route("/api/environments-library.json",
                    test::Response::json(json({{"environments",
                                                {{{"release_url", github_.hub.url("/acme/fast/releases")},
                                                  {"name", "Fast"},
                                                  {"folder_name", "fast"}}}}})
                                             .dump()));
  std::string root = root_.path().string();
  auto sync = invoke("sync_environment_library", {{"environmentsRoot", root}});
  EXPECT_EQ(sync.back()["ok"]["environment_count"], 1);

  auto list = invoke("get_special_llama_releases", {{"environmentsRoot", root}});
  const ordered_json& item = list.back()["ok"][0];
  EXPECT_EQ(item["tag"], "v1");
  // The release has only a plain x64 asset, so the recommendation falls back to CPU.
  EXPECT_EQ(item["recommended_variant"], "CPU");

  // The page's asset records, here in their four-element array form.
  json assets = json::array();
  for (const auto& a : item["assets"]) {
    assets.push_back(json::array({a["name"].get<std::string>(), a["url"].get<std::string>(),
                                  a["size_bytes"].get<std::uint64_t>(), a["role"].get<std::string>()}));
  }
  auto lines = invoke("install_special_llama_cpp",
                      {{"environmentId", item["id"].get<std::string>()}, {"environmentName", item["name"].get<std::string>()},
                       {"sourceUrl", item["html_url"].get<std::string>()},
                       {"recommendedVariant", item["recommended_variant"].get<std::string>()},
                       {"version", item["tag"].get<std::string>()},
                       {"assets", assets}, {"installRoot", root}});
  ASSERT_TRUE(lines.back().contains("ok")) << lines.back().dump();
  EXPECT_EQ(lines[lines.size() - 2]["event"], "special-llama-install-progress");
  // The install goes into the library entry's folder_name, then runtime/, then the path inside the
  // archive.
  EXPECT_EQ(lines.back()["ok"]["executable"], (root_ / "fast/runtime/build/bin/llama-server").string());
}

// A ZIP as Python's zipfile or bsdtar writes it (names flagged UTF-8), with the server below a
// folder whose name is not ASCII: every entry lands under its own name.
TEST_F(Invoke, ZipEntriesWithNonAsciiNamesAreInstalled) {
  // The deflated entries have non-ASCII folder and file names. The child runs under LC_ALL=C, so
  // decoding these names must not rely on the locale.
  std::string zip = test::make_zip({test::file_entry("构建/bin/llama-server", test::fake_server_script("zip"), 0755),
                                    test::file_entry("构建/bin/模板.jinja", "{{ x }}"),
                                    test::file_entry("é/readme.txt", "r")},
                                   {.deflate = true});
  std::string name = "llama-b6002-bin-ubuntu-x64.zip";
  github_.publish("ggml-org/llama.cpp", "b6002", {{name, zip, nullptr}});
  auto lines = invoke("install_llama_cpp", {{"assetUrl", github_.download_url("ggml-org/llama.cpp", "b6002", name)},
                                            {"assetName", name},
                                            {"version", "b6002"},
                                            {"installRoot", root_.path().string()}});
  ASSERT_TRUE(lines.back().contains("ok")) << lines.back().dump();
  // Official builds always unpack into llama.cpp/runtime under the install root.
  fs::path runtime = root_ / "llama.cpp/runtime";
  EXPECT_EQ(lines.back()["ok"]["executable"], (runtime / "构建/bin/llama-server").string());
  EXPECT_EQ(test::read_file(runtime / "构建/bin/模板.jinja"), "{{ x }}");
  EXPECT_EQ(test::read_file(runtime / "é/readme.txt"), "r");
  auto listed = invoke("get_all_llama_cpp_installations", {{"environmentsRoot", root_.path().string()}});
  // The listing must also find the executable below the non-ASCII folder.
  EXPECT_EQ(listed.back()["ok"][0]["executable"], (runtime / "构建/bin/llama-server").string());
}
