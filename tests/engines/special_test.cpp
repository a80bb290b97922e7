// Dedicated environments against the loopback services: library sync, live release lists, and
// the install from assets that must belong to the release named.
#include <gtest/gtest.h>

#include "engines/library.hpp"
#include "engines/library_sync.hpp"
#include "engines/special_install.hpp"
#include "engines/special_listing.hpp"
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

// Fixture that points Services at the fake GitHub's endpoints and routes progress events and file
// operations through recording and fault-injecting fakes. The clock and pid are fixed so the
// outputs and staging names the tests expect are known in advance.
class Special : public ::testing::Test {
 protected:
  Special() {
    services_.endpoints = github_.endpoints();
    services_.events = &events_;
    services_.files = &ops_;
    // The pid is part of staging folder names. With 99 here, an install of v3 would stage in
    // ".staging-v3-99", which ChecksTable and ASecondAssetFailure expect never to remain.
    services_.pid = 99;
    // Fixed wall clock at 1700000500 seconds. A sync reports this as the string
    // "updated_at":"1700000500".
    services_.wall_clock = [] { return system_clock::time_point(seconds(1700000500)); };
    // Counts each hardware probe and returns whatever nvidia_ holds at call time. This lets a test
    // set the facts after construction and check how many times the listing asked.
    services_.nvidia_probe = [this] {
      ++probes_;
      return nvidia_;
    };
  }

  std::string root() { return root_.path().string(); }
  // The library cache sits directly under the install root. Its file name is also among the
  // environment ids an install must refuse.
  fs::path cache() { return root_ / "environment-library-cache.json"; }

  void serve_library(const std::string& body) {
    // Replaces any earlier route for the same path, so a test can serve a new library body before
    // each sync.
    github_.hub.route("/api/environments-library.json", test::Response::json(body));
  }

  // Builds one library entry as JSON text. release_url is the hub's "/<repo>/releases" page, and
  // the display name is the folder plus " 名". An empty cloud link is passed through as an empty
  // string rather than left out.
  std::string entry(const std::string& repo, const std::string& folder, const std::string& cloud = "") {
    return json({{"release_url", github_.hub.url("/" + repo + "/releases")}, {"name", folder + " 名"},
                 {"folder_name", folder}, {"description", "d"}, {"cloud_download_url", cloud}})
        .dump();
  }

  test::FakeGitHub github_;
  test::TempDir root_;
  test::RecordingEvents events_;
  // FaultyFileOps: a test sets fail_when to a predicate on the operation, and matching operations
  // fail.
  test::FaultyFileOps ops_;
  Services services_;
  // Default facts until a test assigns them. The probe returns a copy at call time.
  NvidiaFacts nvidia_;
  int probes_ = 0;
};

// A tar.gz holding an executable llama-server script that prints the marker when run, plus one
// library file. The install tests run it to see which build landed in runtime/.
std::string base_build(const std::string& marker) {
  return test::make_tar_gz({test::file_entry("llama-server", test::fake_server_script(marker), 0755),
                            test::file_entry("libggml.so", "g")});
}

}  // namespace

// Syncs into a sub-folder that does not exist yet. The sync must create it and keep unknown
// top-level keys such as "extra".
TEST_F(Special, SyncWritesTheCacheAndAsksPlainJson) {
  serve_library(R"({"extra":{"b":1,"a":[true]},"environments":[)" + entry("acme/fast", "fast") + "]}");
  auto r = sync_environment_library(services_, root() + "/sub");
  ASSERT_TRUE(r) << r.error();
  // The reply carries the fixed clock as a string and counts the single environment entry.
  EXPECT_EQ(to_json(*r).dump(), R"({"success":true,"updated_at":"1700000500","environment_count":1})");
  auto req = github_.hub.requests_to("/api/environments-library.json").at(0);
  // The library is requested as plain, uncompressed JSON with the program's own User-Agent.
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Accept-Encoding"), "identity");
  EXPECT_EQ(req.header("User-Agent"), "Kembry/0.1 (llama.cpp environment manager)");
  auto cached = read_environment_library_cache(root_ / "sub");
  ASSERT_TRUE(cached) << cached.error();
  // The unknown "extra" object comes back from the cache with its keys in sorted order: "a" before
  // "b", although "b" came first in the served body.
  EXPECT_EQ(to_ordered_json(*cached)["extra"].dump(), R"({"a":[true],"b":1})");
}

// A good sync writes the cache first. Each bad response after it must fail with the listed message
// prefix and leave the file byte-for-byte as it was. The bad responses are an HTTP error, a
// missing field, a duplicate key, a null where a string belongs, and truncated JSON.
TEST_F(Special, AFailedSyncLeavesTheOldCacheByteForByte) {
  serve_library(R"({"environments":[)" + entry("acme/fast", "fast") + "]}");
  ASSERT_TRUE(sync_environment_library(services_, root()));
  std::string before = test::read_file(cache());
  struct Case {
    test::Response response;
    std::string error_start;
  } cases[] = {
      {test::Response::with_status(404), "同步环境库失败：HTTP 404 Not Found"},
      {test::Response::json(R"({"environments":[{"release_url":"r","folder_name":"f"}]})"),
       "解析环境库失败：environments[0]: missing field `name`"},
      {test::Response::json(R"({"environments":[{"release_url":"r","name":"a","name":"b","folder_name":"f"}]})"),
       "解析环境库失败：duplicate field `name`"},
      {test::Response::json(R"({"environments":[{"release_url":"r","name":"a","folder_name":"f","description":null}]})"),
       "解析环境库失败：environments[0]: invalid type: null"},
      {test::Response::json("{\"environments\": ["), "解析环境库失败："},
  };
  // Each case re-routes the same path, so every sync attempt sees exactly one bad response.
  for (const auto& c : cases) {
    github_.hub.route("/api/environments-library.json", c.response);
    auto r = sync_environment_library(services_, root());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(test::read_file(cache()), before);
  }
  // The replace itself failing keeps the old cache too, with no temporary file left over.
  serve_library(R"({"environments":[]})");
  // Only the rename fails here, so writing the new content succeeds and the final replace is what
  // breaks.
  ops_.fail_when = [](const auto& op) { return op.kind == "rename"; };
  EXPECT_TRUE(sync_environment_library(services_, root()).error().starts_with("替换本地环境库缓存失败："));
  EXPECT_EQ(test::read_file(cache()), before);
  // The root holds exactly one entry afterwards, the old cache. Whatever temporary the failed
  // replace wrote has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 1);
}

TEST_F(Special, LiveListGivesEachEntryItsOwnItem) {
  serve_library(R"({"environments":[)" + entry("acme/fast", "fast", "https://pan.example/fast") + "," +
                entry("acme/gone", "gone", "file:///etc/passwd") + "," + entry("acme/empty", "empty") + "]}");
  ASSERT_TRUE(sync_environment_library(services_, root()));
  // Three assets for v2. The third value of each triple is the reported size: null for the body's
  // own length, 7 for the CUDA archive.
  json v2 = github_.publish("acme/fast", "v2", {{"fast-v2-bin-ubuntu-x64.tar.gz", base_build("f"), nullptr},
                                                {"fast-v2-bin-ubuntu-cuda-12.4-x64.tar.gz", "c", json(7)},
                                                {"cudart-fast-bin-ubuntu-cuda-12.4-x64.tar.gz", "r", nullptr}});
  // A release without a tag comes first and is passed over.
  github_.release_list("acme/fast", "per_page=30&page=1", json::array({json::object(), v2}));
  // An empty release list, as opposed to an unrouted one, yields the "no GitHub build found"
  // summary instead of "GitHub unavailable".
  github_.release_list("acme/empty", "per_page=30&page=1", json::array());
  // Facts for an NVIDIA card with driver major 560, which should pick the CUDA 12.4 variant for
  // "fast".
  nvidia_ = {"RTX 4090，驱动版本 560.35", true, 560};

  auto items = get_special_llama_releases(services_, root());
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  // Three entries but one probe: the hardware facts are gathered once per listing, not once per
  // entry.
  EXPECT_EQ(probes_, 1);
  const auto& fast = (*items)[0];
  EXPECT_EQ(fast.id, "fast");
  EXPECT_EQ(fast.tag, "v2");
  EXPECT_EQ(fast.recommended_variant, "NVIDIA CUDA 12.4");
  EXPECT_EQ(fast.hardware_summary, "检测到 NVIDIA：RTX 4090，驱动版本 560.35（驱动版本主号 560）");
  ASSERT_EQ(fast.assets.size(), 3u);
  EXPECT_EQ(fast.assets[1].role, "CUDA 12.4 backend");
  // The total counts 7 for the CUDA archive, its reported size rather than its one-byte body, plus
  // 1 for the one-byte runtime archive.
  EXPECT_EQ(fast.size_bytes, base_build("f").size() + 7 + 1);
  EXPECT_EQ(fast.cloud_download_url, "https://pan.example/fast");

  const auto& gone = (*items)[1];
  EXPECT_EQ(gone.tag, "等待导入");
  EXPECT_EQ(gone.hardware_summary, "GitHub 暂不可用，可通过网盘下载并导入环境包");
  EXPECT_EQ(gone.html_url, github_.hub.url("/acme/gone/releases"));
  EXPECT_EQ(gone.cloud_download_url, "") << "only https links are offered";
  EXPECT_EQ((*items)[2].hardware_summary, "暂未找到可用的 GitHub 构建，可通过网盘导入环境包");

  // The cached list is built from the cache file alone. Every entry gets the placeholder tag,
  // variant and summary, size 0 and no assets, with the keys in exactly this order.
  auto cached = get_cached_special_llama_releases(root());
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 3u);
  EXPECT_EQ(to_json((*cached)[0]).dump(),
            ordered_json({{"id", "fast"}, {"name", "fast 名"}, {"description", "d"}, {"tag", "正在检查版本"},
                          {"html_url", github_.hub.url("/acme/fast/releases")}, {"recommended_variant", "版本检查中"},
                          {"hardware_summary", "已从本地环境库加载；正在后台检查可用版本"}, {"size_bytes", 0},
                          {"assets", ordered_json::array()}, {"cloud_download_url", "https://pan.example/fast"}})
                .dump());

  // Without the synced cache, the live list cannot start and fails with a cache-read error instead
  // of reaching GitHub.
  fs::remove(cache());
  EXPECT_TRUE(get_special_llama_releases(services_, root()).error().starts_with("读取本地环境库缓存失败："));
}

// The library is wrong, not GitHub: an entry that names the official folder fails both lists,
// one whose release page is not GitHub's over https fails the live list; no card is made for
// it, so nothing can be imported through it.
TEST_F(Special, AnUnusableEntryFailsTheLists) {
  const std::string origin = github_.hub.origin();
  const std::string good = entry("acme/fast", "fast");
  auto with_release = [&](const std::string& url) {
    return json({{"release_url", url}, {"name", "B"}, {"folder_name", "bad"}}).dump();
  };
  auto with_folder = [&](const std::string& folder) { return entry("acme/fast", folder); };
  struct Case {
    std::string entry, live, cached;  // cached "" : the cached list succeeds
  } cases[] = {
      {with_folder("LLAMA.CPP"), std::string(kFolderNameRefused), std::string(kFolderNameRefused)},
      {with_folder(" llama.cpp "), std::string(kFolderNameRefused), std::string(kFolderNameRefused)},
      {with_folder("transformers"), std::string(kFolderNameRefused), std::string(kFolderNameRefused)},
      {with_release("http://" + origin.substr(8) + "/acme/fast/releases"), "专属环境 Release 地址必须来自 " + origin + "。", ""},
      {with_release("https://gitlab.example/acme/fast/releases"), "专属环境 Release 地址必须来自 " + origin + "。", ""},
      {with_release(origin + "/acme/fast"), "Release 地址必须是 " + origin + "/作者/仓库/releases 格式。", ""},
  };
  // Each bad entry is served next to a good one. The sync must accept both, and only the listings
  // judge them.
  for (const auto& c : cases) {
    serve_library(R"({"environments":[)" + good + "," + c.entry + "]}");
    ASSERT_TRUE(sync_environment_library(services_, root())) << "the sync stores it as it came";
    auto live = get_special_llama_releases(services_, root());
    ASSERT_FALSE(live) << c.entry;
    EXPECT_EQ(live.error(), c.live);
    auto cached = get_cached_special_llama_releases(root());
    if (c.cached.empty()) {
      ASSERT_TRUE(cached) << cached.error();
      // Both entries are listed, because the cached list does not check release URLs. Only the
      // folder name makes it fail.
      EXPECT_EQ(cached->size(), 2u);
    } else {
      ASSERT_FALSE(cached) << c.entry;
      EXPECT_EQ(cached.error(), c.cached);
    }
  }
}

// Publishes acme/fast v3 with a base tar.gz and a runtime zip holding libcudart.so.12. The
// request's assets are built from the published JSON, with the role chosen by the "cudart" name
// prefix.
class SpecialInstall : public Special {
 protected:
  SpecialInstall() {
    json release = github_.publish("acme/fast", "v3",
                                   {{"fast-v3-bin-ubuntu-x64.tar.gz", base_build("v3"), nullptr},
                                    {"cudart-fast-bin-ubuntu-cuda-12.4-x64.zip",
                                     test::make_zip({test::file_entry("libcudart.so.12", "rt")}), nullptr}});
    for (const auto& a : release["assets"]) {
      assets_.push_back({a["name"], a["browser_download_url"], a["size"],
                         a["name"].get<std::string>().starts_with("cudart") ? "CUDA 12.4 runtime" : "base"});
    }
  }

  // The version carries a trailing space, which the install must trim: InstallsEveryAsset expects
  // "v3". The source is the tag page of the release.
  SpecialInstallRequest request(std::string id = "fast") {
    return {id, "Fast", github_.hub.url("/acme/fast/releases/tag/v3"), "NVIDIA CUDA 12.4", "v3 ", assets_, root()};
  }

  std::vector<SpecialInstallAsset> assets_;
};

TEST_F(SpecialInstall, InstallsEveryAssetIntoOneRuntime) {
  auto r = install_special_llama_cpp(services_, request());
  ASSERT_TRUE(r) << r.error();
  fs::path env = root_ / "fast";
  EXPECT_EQ(r->version, "v3");
  // The base archive's server lands directly in runtime/, and the zip's library lands next to it
  // in the same folder.
  EXPECT_EQ(r->executable, (env / "runtime/llama-server").string());
  EXPECT_EQ(test::read_file(env / "runtime/libcudart.so.12"), "rt");
  auto run = platform::run_process({.program = r->executable});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "v3 \n");
  json m = json::parse(test::read_file(env / "environment.json"));
  EXPECT_EQ(m["source"], github_.hub.url("/acme/fast/releases/tag/v3"));
  EXPECT_EQ(m["assets"][1]["role"], "CUDA 12.4 runtime");
  // A Linux install writes no runtime_dll_count key into the manifest.
  EXPECT_FALSE(m.contains("runtime_dll_count"));
  EXPECT_EQ(test::read_file(env / "version.txt"), "v3\n");
  auto events = events_.snapshot();
  ASSERT_FALSE(events.empty());
  // The first progress message names the display name and the first asset's role. The last event
  // reaches 100 percent with the completion message.
  EXPECT_EQ(events.front().second["message"], "正在下载Fast（base）…");
  EXPECT_EQ(events.back().second["percent"], 100);
  EXPECT_EQ(events.back().second["message"], "Fast 安装完成");
}

TEST_F(SpecialInstall, ChecksTable) {
  // Each check starts from a valid request and changes only what the lambda touches. A failure
  // therefore points at that one field.
  auto with = [&](auto change) {
    auto r = request();
    change(r);
    return install_special_llama_cpp(services_, r);
  };
  EXPECT_EQ(with([](auto& r) { r.assets.clear(); }).error(), "专属环境来源或下载附件无效。");
  EXPECT_EQ(with([](auto& r) { r.source_url = "http://github.example/a/b/releases"; }).error(), "专属环境来源或下载附件无效。");
  // Both the root and the id are wrong here. The blank-root message wins, so the root is checked
  // before the id.
  EXPECT_EQ(with([](auto& r) {
              r.install_root = " ";
              r.environment_id = "LLAMA.CPP";
            }).error(),
            "尚未设置环境安装目录。");
  EXPECT_EQ(with([](auto& r) { r.install_root = "Environments"; }).error(), "环境目录必须是绝对路径。");
  // Refused ids include case and space variants of the official folder, dot paths, slashes,
  // non-ASCII, the other official engine, and the cache file's name.
  for (const char* id : {"LLAMA.CPP", "llama.cpp", ".", "..", "", " fast", "a/b", "快", "transformers", "Custom-1",
                         ".hidden", "environment-library-cache.json"}) {
    EXPECT_EQ(with([&](auto& r) { r.environment_id = id; }).error(), "专属环境 ID 无效或与官方环境冲突。") << id;
  }
  EXPECT_EQ(with([](auto& r) { r.version = "版本"; }).error(), "Release 版本号无效。");
  // A name that does not end in the archive extension is refused. The message wording is the same
  // for zip and tar.gz assets.
  EXPECT_EQ(with([](auto& r) { r.assets[1].name = "x.zip.part"; }).error(), "附件 x.zip.part 不是受信任的 GitHub ZIP。");
  EXPECT_EQ(with([](auto& r) { r.assets[0].url = "http://127.0.0.1/x.zip"; }).error(),
            "附件 fast-v3-bin-ubuntu-x64.tar.gz 不是受信任的 GitHub ZIP。");
  // None of the rejections above wrote anything under the root.
  EXPECT_TRUE(fs::is_empty(root_.path()));

  // Any GitHub archive a caller sends is not enough: it must be in the release named.
  github_.publish("evil/repo", "v3", {{"fast-v3-bin-ubuntu-x64.tar.gz", base_build("evil"), nullptr}});
  // A real GitHub download of the same tag and file name, but from another repository, is refused.
  // The asset must match one listed in the named release.
  EXPECT_EQ(with([&](auto& r) {
              r.assets[0].url = github_.download_url("evil/repo", "v3", "fast-v3-bin-ubuntu-x64.tar.gz");
            }).error(),
            "附件 fast-v3-bin-ubuntu-x64.tar.gz 不在该 Release 中，已停止下载以避免版本错配。");
  // The mismatch is caught before any asset download is requested.
  EXPECT_EQ(github_.download_requests(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "fast/runtime"));
  EXPECT_FALSE(fs::exists(root_ / "fast/.staging-v3-99"));
}

// "fast" is a symlink to the official folder. Resolving it must refuse the id before any network
// request and before anything is written through the link.
TEST_F(SpecialInstall, NeverWritesIntoTheOfficialFolder) {
  fs::create_directories(root_ / "llama.cpp/runtime");
  test::write_file(root_ / "llama.cpp/runtime/llama-server", "official");
  fs::create_directory_symlink(root_ / "llama.cpp", root_ / "fast");
  EXPECT_EQ(install_special_llama_cpp(services_, request()).error(), "专属环境 ID 无效或与官方环境冲突。");
  EXPECT_EQ(test::read_file(root_ / "llama.cpp/runtime/llama-server"), "official");
  EXPECT_FALSE(fs::exists(root_ / "llama.cpp/environment.json"));
  EXPECT_EQ(github_.hub.total_requests(), 0u);
}

// Tags hold characters that folder names drop: the release is looked up by the tag itself.
TEST_F(SpecialInstall, ATagWithAPlusInstallsEndToEnd) {
  json release = github_.publish("acme/fast", "v1.0+cu124", {{"fast-bin-ubuntu-x64.tar.gz", base_build("plus"), nullptr}});
  std::vector<SpecialInstallAsset> assets;
  for (const auto& a : release["assets"]) assets.push_back({a["name"], a["browser_download_url"], a["size"], "base"});
  auto r = install_special_llama_cpp(
      services_, {"fast", "Fast", github_.hub.url("/acme/fast/releases"), "CPU", "v1.0+cu124", assets, root()});
  ASSERT_TRUE(r) << r.error();
  // The "+" is percent-encoded as %2B in the single release lookup, so the tag reaches the API
  // unchanged.
  EXPECT_EQ(github_.hub.count("/repos/acme/fast/releases/tags/v1.0%2Bcu124"), 1u);
  EXPECT_EQ(r->version, "v1.0cu124") << "sanitised for the folder, manifest and reply only";
  EXPECT_EQ(test::read_file(root_ / "fast/version.txt"), "v1.0cu124\n");
  EXPECT_EQ(json::parse(test::read_file(root_ / "fast/environment.json"))["version"], "v1.0cu124");
  auto run = platform::run_process({.program = r->executable});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "plus \n");
}

// A leftover staging folder is removed only when its name has exactly the form an install gives
// it; a user's folder that merely starts alike stays.
TEST_F(SpecialInstall, OnlyExactStagingNamesAreSwept) {
  // Two leftovers have the install's exact staging forms, and two only share a prefix. The sweep
  // happens during a normal install.
  fs::path env = root_ / "fast";
  for (const char* name : {".staging-v2-123", ".staging-notes", ".import-staging-1700000000-7", ".import-staging-x"}) {
    test::write_file(env / name / "f", "x");
  }
  ASSERT_TRUE(install_special_llama_cpp(services_, request()));
  EXPECT_FALSE(fs::exists(env / ".staging-v2-123"));
  EXPECT_FALSE(fs::exists(env / ".import-staging-1700000000-7"));
  EXPECT_EQ(test::read_file(env / ".staging-notes/f"), "x");
  EXPECT_EQ(test::read_file(env / ".import-staging-x/f"), "x");
}

// A successful first install, then a second attempt whose runtime zip download answers HTTP 500.
// The first install's manifest and runtime must survive, and no backup or staging folder may
// remain.
TEST_F(SpecialInstall, ASecondAssetFailureLeavesRuntimeAndBackupUntouched) {
  ASSERT_TRUE(install_special_llama_cpp(services_, request()));
  fs::path env = root_ / "fast";
  std::string manifest = test::read_file(env / "environment.json");
  // The CDN path of the second asset. Only this download fails, while the base archive still
  // downloads.
  std::string second = "/objects/acme/fast/releases/download/v3/cudart-fast-bin-ubuntu-cuda-12.4-x64.zip";
  github_.cdn.route(second, test::Response::with_status(500));
  auto r = install_special_llama_cpp(services_, request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Fast（CUDA 12.4 runtime）下载请求失败：HTTP 500")) << r.error();
  EXPECT_EQ(test::read_file(env / "environment.json"), manifest);
  EXPECT_TRUE(fs::exists(env / "runtime/libcudart.so.12"));
  EXPECT_FALSE(fs::exists(env / ".runtime-backup"));
  EXPECT_FALSE(fs::exists(env / ".staging-v3-99"));
}

// Assets can arrive as [name, url, size, role] arrays or as objects, and unknown object keys such
// as "x" are ignored. A negative size or an array missing the role is rejected.
TEST_F(SpecialInstall, AssetsWrittenAsArraysAreReadToo) {
  json arg = json::array({json::array({"a.zip", "https://x/a.zip", 5, "base"}),
                          json{{"name", "b.zip"}, {"url", "https://x/b.zip"}, {"size_bytes", 0}, {"role", "r"}, {"x", 1}}});
  auto assets = read_install_assets(arg);
  ASSERT_TRUE(assets) << assets.error();
  EXPECT_EQ((*assets)[0].size_bytes, 5u);
  EXPECT_EQ((*assets)[1].role, "r");
  EXPECT_FALSE(read_install_assets(json::array({json::array({"a.zip", "u", -1, "base"})})));
  EXPECT_FALSE(read_install_assets(json::array({json::array({"a.zip", "u", 1})})));
}
