// The official environment against the loopback GitHub: recommendation, download with
// progress, install with staging and backup, and what every failure leaves behind.
#include <gtest/gtest.h>

#include "engines/github.hpp"
#include "engines/official_install.hpp"
#include "engines/runtime_swap.hpp"
#include "platform/process.hpp"
#include "tests/engines/archive_builder.hpp"
#include "tests/engines/fake_github.hpp"
#include "tests/engines/fakes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Drives install_llama_cpp, get_llama_cpp_release and download_release_asset against a FakeGitHub
// whose API, web and CDN ports run on loopback, with a FaultyFileOps that can fail a chosen rename
// or file replacement. The Official fixture wires one Services value: endpoints from the fake,
// recorded events, pid 777 (which appears in the staging folder name .staging-<tag>-777), a fixed
// wall clock of 1700000000 seconds and GPU probes that return whatever the test has set. Each test
// publishes releases first, then installs or queries, then inspects root_/llama.cpp and the
// recorded progress events.
const std::string kRepo = "ggml-org/llama.cpp";

// Builds a Linux tar.gz holding an executable server script that prints marker, one 40000-byte
// library and a two-step symlink chain to it, so a test can tell which release's runtime is live
// and whether links survive extraction.
std::string linux_build(const std::string& marker) {
  return test::make_tar_gz({test::file_entry("build/bin/llama-server", test::fake_server_script(marker), 0755),
                            test::file_entry("build/bin/libllama.so.0.1", std::string(40000, 'l')),
                            test::link_entry("build/bin/libllama.so.0", "libllama.so.0.1"),
                            test::link_entry("build/bin/libllama.so", "libllama.so.0")});
}

class Official : public ::testing::Test {
 protected:
  // The probes read nvidia_ and amd_ at call time, so a test changes the detected hardware by
  // assigning those fields after construction; amd_probes_ counts every call to the second probe.
  Official() {
    services_.endpoints = github_.endpoints();
    services_.events = &events_;
    services_.files = &ops_;
    services_.pid = 777;
    services_.wall_clock = [] { return system_clock::time_point(seconds(1700000000)); };
    services_.nvidia_probe = [this] { return nvidia_; };
    services_.amd_probe = [this] {
      ++amd_probes_;
      return amd_;
    };
  }

  // Follows the Ubuntu x64 CPU naming, which the default rules in these tests accept as a main
  // asset.
  std::string asset_name(const std::string& tag) { return "llama-" + tag + "-bin-ubuntu-x64.tar.gz"; }

  // Publishes a release with one asset and returns its JSON as the fake serves it, which tests
  // reuse to build release lists.
  json publish(const std::string& tag, const std::string& marker) {
    return github_.publish(kRepo, tag, {{asset_name(tag), linux_build(marker), nullptr}});
  }

  // Installs the tag's asset under root_; an empty version passes the tag itself, while a
  // non-empty one lets a test pass other version text for the same download.
  std::expected<InstallResult, std::string> install(const std::string& tag, std::string version = "") {
    return install_llama_cpp(services_, {github_.download_url(kRepo, tag, asset_name(tag)), asset_name(tag),
                                         version.empty() ? tag : version, root_.path().string()});
  }

  // Runs the installed server with "-m x" and returns its output, or the launch error text so a
  // failed comparison shows why it did not start; the fake script prints its marker and then its
  // arguments.
  std::string run_server(const fs::path& exe) {
    auto r = platform::run_process({.program = exe.string(), .args = {"-m", "x"}});
    return r ? r->stdout_text : r.error().text;
  }

  // The environment folder install_llama_cpp creates under the root; every file check below is
  // relative to it.
  fs::path env() { return root_ / "llama.cpp"; }

  test::FakeGitHub github_;
  test::TempDir root_;
  test::RecordingEvents events_;
  // Lets every file operation through unless fail_when matches it, so a test can break one step of
  // the install.
  test::FaultyFileOps ops_;
  Services services_;
  // Default facts report no GPU of this kind; an empty amd_ likewise reports none.
  NvidiaFacts nvidia_;
  std::optional<std::string> amd_;
  int amd_probes_ = 0;
};

}  // namespace

TEST_F(Official, RecommendationFromTheReleaseList) {
  // The list is newest first: b2 before b1.
  json releases = json::array({publish("b2", "two"), publish("b1", "one")});
  // Adds a Vulkan asset only to b2, with size 5, so the second query can show the size comes from
  // the chosen asset's entry.
  releases[0]["assets"].push_back({{"name", "llama-b2-bin-ubuntu-vulkan-x64.tar.gz"},
                                   {"browser_download_url", github_.download_url(kRepo, "b2", "llama-b2-bin-ubuntu-vulkan-x64.tar.gz")},
                                   {"size", 5}});
  // Routes exactly the first page of 100 releases; the query string is asserted below, so a change
  // in paging shows up here.
  github_.release_list(kRepo, "per_page=100&page=1", releases);

  auto cpu = get_llama_cpp_release(services_);
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_EQ(cpu->tag, "b2");
  EXPECT_EQ(cpu->recommended_variant, "CPU");
  // With default facts the second probe runs once, returns nothing, and the CPU build is picked.
  EXPECT_EQ(amd_probes_, 1);
  auto request = github_.hub.requests_to("/repos/ggml-org/llama.cpp/releases").at(0);
  EXPECT_EQ(request.query, "per_page=100&page=1");
  EXPECT_EQ(request.header("User-Agent"), "Kembry/0.1 (llama.cpp environment manager)");

  // A driver major of 560 with the detected flag set moves the Linux pick to the Vulkan asset; the
  // summary embeds the probe's line unchanged.
  nvidia_ = {"NVIDIA GeForce RTX 4090，驱动版本 560.35", true, 560};
  auto vulkan = get_llama_cpp_release(services_);
  ASSERT_TRUE(vulkan);
  EXPECT_EQ(vulkan->recommended_variant, "NVIDIA Vulkan");
  EXPECT_EQ(vulkan->size_bytes, 5u);
  EXPECT_EQ(vulkan->hardware_summary, "检测到 NVIDIA：NVIDIA GeForce RTX 4090，驱动版本 560.35");
  EXPECT_EQ(amd_probes_, 1) << "no AMD probe when NVIDIA was detected";
}

TEST_F(Official, RecommendationFailuresTable) {
  struct Case {
    test::Response response;
    std::string error_start;
  } cases[] = {
      {test::Response::json("[]"), "GitHub 没有返回任何 llama.cpp Release。"},
      {test::Response::with_status(500), "获取 GitHub Release 列表失败：HTTP 500 Internal Server Error"},
      {test::Response::json("{\"message\":\"x\"}"), "解析 GitHub Release 列表失败："},
      {test::Response::json("[{"), "解析 GitHub Release 列表失败："},
  };
  // Each case replaces the route, so one fixture serves them all: an empty array, a 500 status, an
  // object instead of an array and truncated JSON each fail with their own prefix.
  for (const auto& c : cases) {
    github_.hub.route("/repos/ggml-org/llama.cpp/releases?per_page=100&page=1", c.response);
    auto r = get_llama_cpp_release(services_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_EQ(amd_probes_, 0) << "the GPU is probed only for a non-empty list";
  // Port 1 on loopback refuses the connection, which gives the connect-failure prefix rather than
  // an HTTP status.
  services_.endpoints.github_api_origin = "https://127.0.0.1:1";
  EXPECT_TRUE(get_llama_cpp_release(services_).error().starts_with("连接 GitHub Release 列表失败："));
}

TEST_F(Official, InstallLeavesARunnableServerAndItsLibraries) {
  publish("b5000", "fresh");
  // Looked up by the tag as given (outer blanks dropped); the reply and files carry it sanitised.
  auto r = install("b5000", " b5000 ");
  ASSERT_TRUE(r) << r.error();
  // path is the environment folder, not the root that was passed in.
  EXPECT_EQ(r->path, env().string());
  EXPECT_EQ(r->version, "b5000");
  EXPECT_EQ(r->executable, (env() / "runtime/build/bin/llama-server").string());
  // Running the extracted script shows the executable bit survived extraction.
  EXPECT_EQ(run_server(r->executable), "fresh -m x\n");
  // The link keeps its relative target instead of being resolved into a copy.
  EXPECT_EQ(fs::read_symlink(env() / "runtime/build/bin/libllama.so"), "libllama.so.0");
  EXPECT_EQ(test::read_file(env() / "version.txt"), "b5000\n");
  // Comparing the whole manifest catches any key added or renamed; installed_at is the wall clock
  // in seconds and variant follows from the asset name.
  json m = json::parse(test::read_file(env() / "environment.json"));
  EXPECT_EQ(m, json({{"architecture", "x64"}, {"asset", asset_name("b5000")}, {"engine", "llama.cpp"},
                     {"executable", r->executable}, {"installed_at", "1700000000"}, {"runtime_asset", ""},
                     {"runtime_dll_count", 0}, {"source", github_.hub.origin() + "/ggml-org/llama.cpp"},
                     {"variant", "CPU"}, {"version", "b5000"}}));
  EXPECT_EQ(github_.cdn.total_requests(), 1u) << "the download followed the 302 to the second port";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(env())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Exactly these four entries remain: no staging, ready or backup folder is left after success,
  // while the lock file stays.
  EXPECT_EQ(left, (std::vector<std::string>{".install.lock", "environment.json", "runtime", "version.txt"}));

  // Every event has one name; the last two are the 99% completion message and a final 100% record
  // whose downloaded and total both equal the archive size, with field order fixed by
  // ordered_json.
  auto events = events_.snapshot();
  ASSERT_GE(events.size(), 3u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "llama-install-progress");
  EXPECT_EQ(events[0].second["message"], "正在下载llama.cpp 主程序…");
  EXPECT_EQ(events[events.size() - 2].second["message"], "llama.cpp 环境安装完成");
  EXPECT_EQ(events[events.size() - 2].second["percent"], 99);
  EXPECT_EQ(events.back().second.dump(),
            ordered_json({{"percent", 100}, {"downloaded", linux_build("fresh").size()},
                          {"total", linux_build("fresh").size()}, {"bytes_per_second", 0}, {"message", "安装完成"}})
                .dump());
}

TEST_F(Official, ChecksBeforeAnyDownload) {
  json b2 = publish("b2", "two");
  publish("b1", "one");
  struct Case {
    std::string url, name, version, root, error;
  } cases[] = {
      {"http://127.0.0.1/x", asset_name("b2"), "b2", root_.path().string(), "主程序下载地址不是受信任的 GitHub HTTPS 地址。"},
      {github_.download_url(kRepo, "b2", "x.exe"), "x.exe", "b2", root_.path().string(),
       "主程序附件名称不符合 llama.cpp 官方 Windows ZIP 命名规则。"},
      {github_.download_url(kRepo, "b2", asset_name("b2")), asset_name("b2"), " /+ ", root_.path().string(),
       "Release 版本号无效。"},
      {github_.download_url(kRepo, "b2", asset_name("b2")), asset_name("b2"), "b2", "Environments",
       "环境目录必须是绝对路径。"},
      // The asset of another release under this tag's name: refused before any download.
      {github_.download_url(kRepo, "b1", asset_name("b2")), asset_name("b2"), "b2", root_.path().string(),
       "所选主程序附件不在该 Release 中，已停止下载以避免版本错配。"},
      {github_.download_url(kRepo, "b9", asset_name("b9")), asset_name("b9"), "b9", root_.path().string(),
       "GitHub 不存在该 Release 或无法读取附件：HTTP 404 Not Found"},
  };
  // Each case trips one check: a plain-http address, a name the rules reject, a version that
  // sanitises to nothing, a relative root, an asset not listed in the named release, and a release
  // the fake does not have.
  for (const auto& c : cases) {
    auto r = install_llama_cpp(services_, {c.url, c.name, c.version, c.root});
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // No case reached the download host and none created a runtime, so every check runs before the
  // download and before extraction.
  EXPECT_EQ(github_.download_requests(), 0u);
  EXPECT_FALSE(fs::exists(env() / "runtime"));
  // Capitals in the name the page passes match the release's name; the address must be exact.
  std::string upper = "LLAMA-B2-BIN-UBUNTU-X64.TAR.GZ";
  ASSERT_TRUE(install_llama_cpp(services_, {github_.download_url(kRepo, "b2", asset_name("b2")), upper, "b2",
                                            root_.path().string()}));
  // The manifest records the asset name as it was passed, capitals included.
  EXPECT_EQ(json::parse(test::read_file(env() / "environment.json"))["asset"], upper);
}

TEST_F(Official, WindowsTableCudaBuildsNeedTheirCompanion) {
  // Switching to the Windows table makes .zip names and CUDA companions apply for the rest of this
  // test.
  services_.rules = &windows_rules();
  std::string zip = test::make_zip({test::file_entry("llama-server.exe", "exe"), test::file_entry("ggml.dll", "g")});
  std::string name = "llama-b7-bin-win-cuda-12.4-x64.zip";
  github_.publish(kRepo, "b7", {{name, zip, nullptr}});
  // b7 has no companion, so the install refuses before downloading the main zip.
  auto missing = install_llama_cpp(services_, {github_.download_url(kRepo, "b7", name), name, "b7", root_.path().string()});
  EXPECT_EQ(missing.error(), "该 CUDA 构建缺少配套运行库 cudart-llama-bin-win-cuda-12.4-x64.zip，已停止安装。");
  EXPECT_EQ(github_.download_requests(), 0u);

  // The companion holds one DLL at its root and one in a subfolder; the count of 2 and the read of
  // runtime/cublas64_12.dll show both land directly in runtime.
  std::string cudart = test::make_zip({test::file_entry("cudart64_12.DLL", "c"), test::file_entry("sub/cublas64_12.dll", "b")});
  github_.publish(kRepo, "b8", {{"llama-b8-bin-win-cuda-12.4-x64.zip", zip, nullptr},
                                {"cudart-llama-bin-win-cuda-12.4-x64.zip", cudart, nullptr}});
  name = "llama-b8-bin-win-cuda-12.4-x64.zip";
  auto r = install_llama_cpp(services_, {github_.download_url(kRepo, "b8", name), name, "b8", root_.path().string()});
  ASSERT_TRUE(r) << r.error();
  json m = json::parse(test::read_file(env() / "environment.json"));
  EXPECT_EQ(m["variant"], "NVIDIA CUDA 12.4");
  EXPECT_EQ(m["runtime_asset"], "cudart-llama-bin-win-cuda-12.4-x64.zip");
  EXPECT_EQ(m["runtime_dll_count"], 2);
  EXPECT_EQ(test::read_file(env() / "runtime/cublas64_12.dll"), "b");
  auto events = events_.snapshot();
  bool saw_cudart = false;
  // Looks for the companion's own download message anywhere among the events.
  for (const auto& [n, p] : events) saw_cudart = saw_cudart || p["message"] == "正在下载CUDA 运行库 DLL…";
  EXPECT_TRUE(saw_cudart);
}

// A failure at each rename and write, and of the download itself: the installed b1 stays the
// runtime, its manifest pair stays, and no staging or backup is left.
TEST_F(Official, EveryFailureKeepsTheInstalledRuntime) {
  publish("b1", "one");
  ASSERT_TRUE(install("b1"));
  // The b1 manifest text is kept to compare byte for byte after every failed attempt.
  std::string manifest = test::read_file(env() / "environment.json");
  publish("b2", "two");
  struct Case {
    const char* what;
    std::function<bool(const test::FaultyFileOps::Op&)> when;
    std::string error;
  } cases[] = {
      {"main to runtime-ready",
       [](const auto& op) { return op.kind == "rename" && op.b.filename() == "runtime-ready"; },
       "准备运行环境失败：Input/output error (os error 5)"},
      {"runtime to backup", [](const auto& op) { return op.kind == "rename" && op.b.filename() == ".runtime-backup"; },
       "备份当前 runtime 失败：Input/output error (os error 5)"},
      {"runtime-ready to runtime",
       [](const auto& op) { return op.kind == "rename" && op.a.filename() == "runtime-ready"; },
       "切换 runtime 目录失败：Input/output error (os error 5)"},
      {"environment.json", [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "environment.json"; },
       "保存环境清单失败：Input/output error (os error 5)"},
      {"version.txt", [](const auto& op) { return op.kind == "replace_file" && op.a.filename() == "version.txt"; },
       "保存版本号失败：Input/output error (os error 5)"},
  };
  // Each case breaks one step of the b2 install, one of the three renames of the swap or one of
  // the two file replacements; afterwards b1's server, manifest and version file must be unchanged
  // and neither the backup nor the pid-777 staging folder may remain.
  for (const auto& c : cases) {
    ops_.fail_when = c.when;
    auto r = install("b2");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(run_server(env() / "runtime/build/bin/llama-server"), "one -m x\n") << c.what;
    EXPECT_EQ(test::read_file(env() / "environment.json"), manifest) << c.what;
    EXPECT_EQ(test::read_file(env() / "version.txt"), "b1\n") << c.what;
    EXPECT_FALSE(fs::exists(env() / ".runtime-backup")) << c.what;
    EXPECT_FALSE(fs::exists(env() / ".staging-b2-777")) << c.what;
  }

  // A newer runtime left beside an older backup by an interrupted run, then a download that
  // fails before the swap: the newer runtime stays.
  ASSERT_TRUE(install("b2"));
  // Sets up an interrupted earlier run: b2 is live and a stale backup with its own server script
  // sits beside it.
  fs::create_directories(env() / ".runtime-backup");
  test::write_file(env() / ".runtime-backup/llama-server", test::fake_server_script("stale"));
  // The download address now answers 500, so the install fails before any swap.
  github_.hub.route("/" + kRepo + "/releases/download/b2/" + asset_name("b2"), test::Response::with_status(500));
  auto r = install("b2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "llama.cpp 主程序下载请求失败：HTTP 500 Internal Server Error from " +
                           github_.download_url(kRepo, "b2", asset_name("b2")));
  EXPECT_EQ(run_server(env() / "runtime/build/bin/llama-server"), "two -m x\n");
  // The failed run still clears the stale backup.
  EXPECT_FALSE(fs::exists(env() / ".runtime-backup"));
}

TEST_F(Official, AStalledDownloadEndsWithTheInterruptionText) {
  // One-second timeout; the CDN sends 100 bytes and then stops, so the body read times out.
  services_.http_timeout = seconds(1);
  publish("b3", "three");
  std::string path = "/objects/" + kRepo + "/releases/download/b3/" + asset_name("b3");
  // The route sits on the CDN's /objects path, where the download address redirects.
  github_.cdn.route(path, test::Response{.body = test::Body::bytes(linux_build("three")), .stall_after = 100});
  auto r = install("b3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("llama.cpp 主程序下载中断：")) << r.error();
  // Nothing reached runtime and the staging folder for pid 777 was removed.
  EXPECT_FALSE(fs::exists(env() / "runtime"));
  EXPECT_FALSE(fs::exists(env() / ".staging-b3-777"));
}

TEST_F(Official, OneInstallAtATime) {
  publish("b1", "one");
  fs::create_directories(env());
  // With the lock held by the test the install reports the environment busy, and the fake sees no
  // request, so the lock is taken before any network work.
  auto held = EnvironmentLock::acquire(env());
  ASSERT_TRUE(held);
  EXPECT_EQ(install("b1").error(), "该环境正在安装或导入，请等待当前任务完成后再试。");
  EXPECT_EQ(github_.hub.total_requests(), 0u);
}

TEST_F(Official, DownloadProgressTable) {
  fs::path dest = root_ / "file";
  // A client with a 30-second timeout, used directly so this test checks download_release_asset on
  // its own.
  auto client = environment_http_client(services_, seconds(30));
  ASSERT_TRUE(client);
  std::string body(600000, 'x');
  github_.hub.route("/a/releases/download/t/f.zip", test::Response{.body = test::Body::bytes(body)});
  std::string url = github_.hub.url("/a/releases/download/t/f.zip");

  // Refused before any request: plain http, the host in another letter case.
  Services by_name = services_;
  // The trusted web origin becomes the localhost form, so the two bad addresses differ from it
  // only by scheme or by host letter case.
  by_name.endpoints.github_web_origin = github_.hub.localhost_url("");
  for (std::string bad : {github_.hub.http_url("/a/releases/download/t/f.zip"),
                          "https://LOCALHOST:" + std::to_string(github_.hub.port()) + "/a/releases/download/t/f.zip"}) {
    auto r = download_release_asset(by_name, *client, bad, dest, 0, 0, "文件", "e");
    EXPECT_EQ(r.error(), "文件下载地址不是受信任的 GitHub HTTPS 地址。");
  }
  EXPECT_EQ(github_.hub.total_requests(), 0u);
  EXPECT_FALSE(fs::exists(dest));

  // offset and total are bytes already fetched and the overall size; the three ints bound the
  // first and last reported percent.
  struct Case {
    std::uint64_t offset, total;
    int first_max, last_min, last_max;
  } cases[] = {
      {0, 0, 0, 0, 0},                   // no size reported: 0 throughout
      {0, 100, 99, 99, 99},              // larger than reported: capped at 99
      {600000, 1200000, 99, 50, 99},     // the second of two downloads continues from 50
  };
  // Each read of the clock advances 60 ms, so the first event comes before half a second and
  // reports no speed.
  test::SteppingClock clock{.step = milliseconds(60)};
  services_.steady_clock = clock.as_function();
  // Each case gets its own recorder; dest is rewritten every time and must equal the 600000-byte
  // body.
  for (const auto& c : cases) {
    test::RecordingEvents events;
    services_.events = &events;
    // For the third case progress starts at 600000 of 1200000, which is 50%, and the last event
    // stays at or below 99.
    auto r = download_release_asset(services_, *client, url, dest, c.offset, c.total, "文件", "special-llama-install-progress");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body.size());
    EXPECT_EQ(test::read_file(dest), body);
    auto e = events.snapshot();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front().first, "special-llama-install-progress");
    EXPECT_EQ(e.front().second["bytes_per_second"], 0) << "no speed before half a second";
    EXPECT_LE(e.front().second["percent"].get<int>(), c.first_max);
    EXPECT_GE(e.back().second["percent"].get<int>(), c.last_min);
    EXPECT_LE(e.back().second["percent"].get<int>(), c.last_max);
    // total is reported as the caller passed it, even when the body turns out larger.
    EXPECT_EQ(e.back().second["total"], c.total);
    // downloaded counts on from offset, so a continued download never reports less than what came
    // before.
    EXPECT_GE(e.front().second["downloaded"].get<std::uint64_t>(), c.offset);
  }
}
