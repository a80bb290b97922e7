// Build choices as pure functions of a release list and the probe's facts, with the Windows
// table exactly as the environment pages name its assets, and the Linux table the build uses.
#include <gtest/gtest.h>

#include "engines/official_release.hpp"
#include "engines/platform_rules.hpp"
#include "engines/special_releases.hpp"

using namespace kembry;
using namespace kembry::engines;

namespace {

// Checks the selection functions with no network: recommend_official_release,
// choose_special_release and the name matchers receive release JSON built by asset, release and
// win, GPU facts built by nvidia, amd and none, and a rule table. Every asset address defaults to
// a download under kWeb, the web origin passed to each function, so only cases that set another
// address test the origin check. Tables pair inputs with the expected tag, variant, asset and
// summary, and each loop reports the case description on failure.
const std::string kWeb = "https://github.com";

// size defaults to 100, so a CUDA main plus its companion totals 200; taking json lets a case pass
// a negative size.
json asset(const std::string& name, std::string url = "", json size = 100) {
  if (url.empty()) url = kWeb + "/ggml-org/llama.cpp/releases/download/x/" + name;
  return {{"name", name}, {"browser_download_url", url}, {"size", size}};
}

json release(const std::string& tag, std::vector<json> assets) {
  return {{"tag_name", tag}, {"name", "llama.cpp " + tag}, {"html_url", kWeb + "/r/" + tag},
          {"published_at", "2025-01-01T00:00:00Z"}, {"assets", assets}};
}

// The first member holds the facts the rules compare: a line ending in driver.57, the detected
// flag and the driver major; amd() fills only the second member, the line.
GpuFacts nvidia(std::uint32_t driver) { return {{"RTX，驱动版本 " + std::to_string(driver) + ".57", true, driver}, {}}; }
GpuFacts amd(std::string line = "AMD Radeon RX 7800 XT") { return {{}, line}; }
GpuFacts none() { return {}; }

// Windows assets of one release.
std::vector<json> win(const std::string& b, bool cuda135, bool cudart135, bool cuda124, bool cudart124, bool vulkan,
                      bool cpu) {
  // Each flag adds one asset in a fixed order; the cudart companions carry no build tag, so their
  // names are the same in every release.
  std::vector<json> a;
  if (cuda135) a.push_back(asset("llama-" + b + "-bin-win-cuda-13.5-x64.zip"));
  if (cudart135) a.push_back(asset("cudart-llama-bin-win-cuda-13.5-x64.zip"));
  if (cuda124) a.push_back(asset("llama-" + b + "-bin-win-cuda-12.4-x64.zip"));
  if (cudart124) a.push_back(asset("cudart-llama-bin-win-cuda-12.4-x64.zip"));
  if (vulkan) a.push_back(asset("llama-" + b + "-bin-win-vulkan-x64.zip"));
  if (cpu) a.push_back(asset("llama-" + b + "-bin-win-cpu-x64.zip"));
  return a;
}

}  // namespace

TEST(OfficialRecommendation, WindowsTable) {
  // b3: newest, no CUDA 13.5 companion; b2: complete 13.5; b1: everything.
  json releases = json::array({release("b3", win("b3", true, false, true, true, false, true)),
                               release("b2", win("b2", true, true, false, false, false, true)),
                               release("b1", win("b1", true, true, true, true, true, true))});
  // Driver 581: b3's 13.5 build lacks its companion, so b3 is passed over for 13.5 and b2, which
  // has both, wins even though b3 offers 12.4. Driver 560 is not enough for 13.5 and takes b3's
  // 12.4 pair; 550 is not enough for 12.4 and gets CPU; only b1 has a Vulkan asset.
  struct Case {
    const char* what;
    GpuFacts facts;
    std::string tag, variant, asset, summary;
  } cases[] = {
      {"581: an older complete 13.5 release wins", nvidia(581), "b2", "NVIDIA CUDA 13.5",
       "llama-b2-bin-win-cuda-13.5-x64.zip", "检测到 NVIDIA：RTX，驱动版本 581.57"},
      {"560 ignores 13.5", nvidia(560), "b3", "NVIDIA CUDA 12.4", "llama-b3-bin-win-cuda-12.4-x64.zip",
       "检测到 NVIDIA：RTX，驱动版本 560.57"},
      {"550 gets CPU although 12.4 exists", nvidia(550), "b3", "CPU", "llama-b3-bin-win-cpu-x64.zip",
       "检测到 NVIDIA：RTX，驱动版本 550.57"},
      {"AMD gets the older Vulkan build", amd(), "b1", "AMD Radeon Vulkan", "llama-b1-bin-win-vulkan-x64.zip",
       "检测到 AMD 显卡：AMD Radeon RX 7800 XT，选择 Vulkan GPU 构建"},
      {"no GPU", none(), "b3", "CPU", "llama-b3-bin-win-cpu-x64.zip",
       "未检测到 NVIDIA 或 AMD 显卡，选择 Windows x64 CPU 构建"},
  };
  for (const auto& c : cases) {
    auto r = recommend_official_release(releases, windows_rules(), c.facts, kWeb);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->tag, c.tag) << c.what;
    EXPECT_EQ(r->recommended_variant, c.variant) << c.what;
    EXPECT_EQ(r->recommended_asset, c.asset) << c.what;
    EXPECT_EQ(r->hardware_summary, c.summary) << c.what;
  }
  // size_bytes sums main and companion: 100 + 100 = 200.
  auto cuda = recommend_official_release(releases, windows_rules(), nvidia(581), kWeb);
  EXPECT_EQ(cuda->size_bytes, 200u) << "main plus companion";
  EXPECT_EQ(cuda->reason, "已从官方 Release 列表中找到完整的 NVIDIA CUDA 13.5 构建，并配套下载同一 Release 的 CUDA DLL 压缩包。");
  auto vulkan = recommend_official_release(releases, windows_rules(), amd(), kWeb);
  EXPECT_EQ(vulkan->reason,
            "已从官方 Release 列表中找到完整的 AMD Radeon Vulkan 构建；Vulkan 后端需要系统已安装支持 Vulkan 的 AMD 显卡驱动。");
  auto cpu = recommend_official_release(releases, windows_rules(), none(), kWeb);
  EXPECT_EQ(cpu->reason, "已从官方 Release 列表中找到完整的 CPU 构建。");
}

TEST(OfficialRecommendation, WindowsEdgeCases) {
  // AMD without any Vulkan asset falls back to CPU.
  json no_vulkan = json::array({release("b1", win("b1", false, false, false, false, false, true))});
  auto r = recommend_official_release(no_vulkan, windows_rules(), amd("Radeon"), kWeb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hardware_summary, "检测到 AMD 显卡：Radeon，未找到 Vulkan 构建，回退到 CPU");

  // Capitals pass and are kept.
  json caps = json::array({release("b1", {asset("LLAMA-B1-BIN-WIN-CPU-X64.ZIP")})});
  EXPECT_EQ(recommend_official_release(caps, windows_rules(), none(), kWeb)->recommended_asset,
            "LLAMA-B1-BIN-WIN-CPU-X64.ZIP");

  // A companion that is not a GitHub address disqualifies the release, even with a good one after it.
  json bad_companion = json::array(
      {release("b2", {asset("llama-b2-bin-win-cuda-12.4-x64.zip"),
                      asset("cudart-llama-bin-win-cuda-12.4-x64.zip", "https://evil.example/cudart.zip"),
                      asset("cudart-llama-bin-win-cuda-12.4-x64.zip"), asset("llama-b2-bin-win-cpu-x64.zip")}),
       release("b1", win("b1", false, false, true, true, false, true))});
  // The selection neither goes on to b2's later valid companion nor settles for b2's CPU asset; it
  // moves to b1's complete 12.4 pair.
  EXPECT_EQ(recommend_official_release(bad_companion, windows_rules(), nvidia(560), kWeb)->tag, "b1");

  // Main asset address in another letter case of the host, or plain http: not a GitHub download.
  json bad_main = json::array({release("b1", {asset("llama-b1-bin-win-cpu-x64.zip", "https://GitHub.com/x.zip")}),
                               release("b0", {asset("llama-b0-bin-win-cpu-x64.zip", "http://github.com/x.zip")})});
  // Both releases are rejected, so the whole call fails instead of falling back.
  EXPECT_FALSE(recommend_official_release(bad_main, windows_rules(), none(), kWeb));

  // Missing html_url and name; odd shapes passed over.
  json odd = json::array({json("not a release"), json{{"tag_name", ""}, {"assets", json::array()}},
                          json{{"tag_name", "b9"}, {"assets", "none"}},
                          json{{"tag_name", "b1"}, {"name", 7}, {"assets", {asset("llama-b1-bin-win-cpu-x64.zip", "", -5)}}}});
  // Only the last entry is usable; the non-object, the empty tag and the string assets are
  // skipped. Its name 7 is not a string, so the default "llama.cpp" is used, html_url falls back
  // to the releases page under kWeb, and the size -5 becomes 0.
  auto o = recommend_official_release(odd, windows_rules(), none(), kWeb);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "llama.cpp");
  EXPECT_EQ(o->html_url, "https://github.com/ggml-org/llama.cpp/releases");
  EXPECT_EQ(o->published_at, "");
  EXPECT_EQ(o->size_bytes, 0u);

  json hundred = json::array();
  // 100 releases with no matching asset; the error text quotes that count and the Windows x64
  // target.
  for (int i = 0; i < 100; ++i) hundred.push_back(release("b" + std::to_string(i), {asset("README.md")}));
  auto none_found = recommend_official_release(hundred, windows_rules(), none(), kWeb);
  ASSERT_FALSE(none_found);
  EXPECT_EQ(none_found.error(),
            "已检查 GitHub 最近 100 个 llama.cpp Release，但没有找到完整匹配的 Windows x64 构建。请检查官方 Release 附件或网络连接。");
}

TEST(OfficialRecommendation, LinuxTableNvidiaGetsVulkanThenCpu) {
  auto linux_release = [](const std::string& b, bool vulkan, bool cpu, const std::string& ext) {
    // Each Linux release also carries a Windows CUDA and a macOS asset, which the Linux rules must
    // ignore.
    std::vector<json> a = {asset("llama-" + b + "-bin-win-cuda-12.4-x64.zip"), asset("llama-" + b + "-bin-macos-arm64.zip")};
    if (vulkan) a.push_back(asset("llama-" + b + "-bin-ubuntu-vulkan-x64" + ext));
    if (cpu) a.push_back(asset("llama-" + b + "-bin-ubuntu-x64" + ext));
    return release(b, a);
  };
  // b3 is newest but has CPU only, while b2 has Vulkan as a zip, so any GPU pick goes back to b2
  // and no GPU takes b3.
  json releases = json::array({linux_release("b3", false, true, ".tar.gz"), linux_release("b2", true, true, ".zip")});
  struct Case {
    const char* what;
    GpuFacts facts;
    std::string tag, variant, asset;
  } cases[] = {
      {"any NVIDIA driver: Vulkan", nvidia(470), "b2", "NVIDIA Vulkan", "llama-b2-bin-ubuntu-vulkan-x64.zip"},
      {"AMD: Vulkan", amd(), "b2", "AMD Radeon Vulkan", "llama-b2-bin-ubuntu-vulkan-x64.zip"},
      {"none: CPU", none(), "b3", "CPU", "llama-b3-bin-ubuntu-x64.tar.gz"},
  };
  for (const auto& c : cases) {
    auto r = recommend_official_release(releases, linux_rules(), c.facts, kWeb);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->tag, c.tag) << c.what;
    EXPECT_EQ(r->recommended_variant, c.variant) << c.what;
    EXPECT_EQ(r->recommended_asset, c.asset) << c.what;
  }
  auto n = recommend_official_release(releases, linux_rules(), nvidia(560), kWeb);
  // The reason given for a Vulkan pick on Linux states that no official Linux CUDA build exists.
  EXPECT_NE(n->reason.find("没有官方 Linux CUDA 构建"), std::string::npos) << n->reason;
  // Without any Vulkan asset an NVIDIA machine gets the CPU build.
  json cpu_only = json::array({linux_release("b1", false, true, ".tar.gz")});
  EXPECT_EQ(recommend_official_release(cpu_only, linux_rules(), nvidia(560), kWeb)->recommended_variant, "CPU");
}

TEST(AmdLine, KeywordsTable) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> found;
  } cases[] = {
      {{"  Intel UHD  ", "  AMD Radeon(TM) Graphics \r"}, "AMD Radeon(TM) Graphics"},
      {{"ATI"}, std::nullopt},
      {{"ATI Radeon HD"}, "ATI Radeon HD"},
      {{"ATI Rage"}, "ATI Rage"},
      {{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"}, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
      {{"", "NVIDIA GeForce"}, std::nullopt},
  };
  // Lines are trimmed of spaces and a trailing carriage return and the first match is returned; a
  // lone "ATI" does not match, while "ATI Radeon HD" and "ATI Rage" do.
  for (const auto& c : cases) EXPECT_EQ(first_amd_line(c.lines), c.found);
}

TEST(PlatformRules, NamesTable) {
  const auto& w = windows_rules();
  const auto& l = linux_rules();
  EXPECT_TRUE(is_server_name(w, "LLAMA-SERVER.EXE"));
  EXPECT_FALSE(is_server_name(w, "llama-server.exe.bak"));
  EXPECT_FALSE(is_server_name(w, "llama_server.exe"));
  EXPECT_TRUE(is_server_name(l, "llama-server"));
  // Windows needs a non-empty stem before .dll in any case; Linux needs a stem before .so,
  // optionally followed by dotted parts, and per this table also accepts notes.so.txt but not
  // also.sox.
  struct Lib {
    std::string name;
    bool windows, linux_;
  } libs[] = {{"x.DLL", true, false},       {".dll", false, false},     {"dll", false, false},
              {"libggml.so", false, true},  {"libggml.so.0", false, true}, {"libggml.so.0.9.1", false, true},
              {".so", false, false},        {"notes.so.txt", false, true}, {"also.sox", false, false}};
  for (const auto& c : libs) {
    EXPECT_EQ(is_library_name(w, c.name), c.windows) << c.name;
    EXPECT_EQ(is_library_name(l, c.name), c.linux_) << c.name;
  }
  // Linux accepts .tar.gz and .zip in any letter case, Windows only .zip, and a bare extension
  // passes neither.
  EXPECT_TRUE(is_archive_name(l, "B.TAR.GZ"));
  EXPECT_TRUE(is_archive_name(l, "b.zip"));
  EXPECT_FALSE(is_archive_name(l, ".zip"));
  EXPECT_FALSE(is_archive_name(w, "b.tar.gz"));
  EXPECT_FALSE(is_archive_name(w, "archive.zip.bak"));
  // The companion name comes out in lower case even from a capitalised asset; the Windows Vulkan
  // asset reports variant CPU and the Linux Vulkan one has no companion.
  EXPECT_EQ(official_build_of(w, "LLAMA-B1-BIN-WIN-CUDA-12.4-X64.ZIP").companion, "cudart-llama-bin-win-cuda-12.4-x64.zip");
  EXPECT_EQ(official_build_of(w, "llama-b1-bin-win-vulkan-x64.zip").variant, "CPU");
  EXPECT_EQ(official_build_of(l, "llama-b1-bin-ubuntu-vulkan-x64.tar.gz").companion, "");
}

TEST(DedicatedAssets, WindowsAndLinuxMatchersTable) {
  const auto& w = windows_rules();
  const auto& l = linux_rules();
  // Windows base matching looks at substrings, so a darwin CPU name counts; Linux base wants an
  // ubuntu or linux x64 name with no GPU backend, Linux CUDA an ubuntu CUDA name, and cudart
  // archives are never base or CUDA.
  struct Case {
    std::string name;
    bool win_base, win_cuda, linux_base, linux_cuda;
  } cases[] = {
      {"fast-b1-bin-win-cpu-x64.zip", true, false, false, false},
      {"fast-b1-bin-win-cuda-12.4-x64.zip", false, true, false, false},
      {"cudart-fast-bin-win-cuda-12.4-x64.zip", false, false, false, false},
      {"fast-b1-bin-darwin-cpu-x64.zip", true, false, false, false},  // Windows matches substrings
      {"fast-b1-bin-ubuntu-x64.tar.gz", false, false, true, false},
      {"fast-b1-bin-linux-cpu-x64.zip", false, false, true, false},
      {"fast-b1-bin-ubuntu-vulkan-x64.tar.gz", false, false, false, false},
      {"fast-b1-bin-linux-rocm-x64.tar.gz", false, false, false, false},
      {"fast-b1-bin-linux-hip-x64.tar.gz", false, false, false, false},
      {"fast-b1-bin-ubuntu-cuda-12.4-x64.tar.gz", false, false, false, true},
      {"fast-b1-bin-linuxish-x64.tar.gz", false, false, false, false},
      {"fast-b1-bin-ubuntu-arm64.tar.gz", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dedicated_base(w, c.name), c.win_base) << c.name;
    EXPECT_EQ(is_dedicated_cuda(w, c.name), c.win_cuda) << c.name;
    EXPECT_EQ(is_dedicated_base(l, c.name), c.linux_base) << c.name;
    EXPECT_EQ(is_dedicated_cuda(l, c.name), c.linux_cuda) << c.name;
  }
  // A runtime match needs the given version and a Linux name; the darwin form is rejected.
  EXPECT_TRUE(is_dedicated_cuda_runtime(l, "cudart-fast-bin-ubuntu-cuda-12.4-x64.tar.gz", "12.4"));
  EXPECT_FALSE(is_dedicated_cuda_runtime(l, "cudart-fast-bin-darwin-cuda-12.4-x64.tar.gz", "12.4"));
}

TEST(CudaVersion, ParseTable) {
  struct Case {
    std::string name;
    // Major and minor follow "cuda-" in any letter case: a missing minor means 0, extra parts are
    // dropped, a trailing dot or no digits gives nothing, and a major too large for unsigned is
    // refused.
    std::optional<std::pair<unsigned, unsigned>> v;
  } cases[] = {{"x-cuda-12.4-x64.zip", std::pair{12u, 4u}}, {"x-CUDA-12.4.1-x64", std::pair{12u, 4u}},
               {"x-cuda-13-x64.zip", std::pair{13u, 0u}},   {"x-cuda-12.-x64", std::nullopt},
               {"x-cuda-x64", std::nullopt},                {"x-cuda-99999999999-x64", std::nullopt},
               {"cudart-cuda-11.8", std::pair{11u, 8u}}};
  for (const auto& c : cases) {
    auto v = parse_cuda_version(c.name);
    ASSERT_EQ(v.has_value(), c.v.has_value()) << c.name;
    if (v) {
      EXPECT_EQ(std::pair(v->major, v->minor), *c.v) << c.name;
    }
  }
  // text() always prints the minor, so cuda-13 reads 13.0.
  EXPECT_EQ(parse_cuda_version("cuda-13")->text(), "13.0");
}

TEST(SpecialSelection, DriverAndVariantTable) {
  auto rel = [](const std::string& tag, std::vector<json> assets) { return release(tag, std::move(assets)); };
  json full = json::array({rel("v2", {asset("fast-v2-bin-win-cpu-x64.zip"), asset("fast-v2-bin-win-cuda-13.1-x64.zip"),
                                      asset("fast-v2-bin-win-cuda-12.4-x64.zip"),
                                      asset("cudart-fast-bin-win-cuda-12.4-x64.zip")})});
  // Driver 560 takes the 12.4 backend with its runtime; 581 takes 13.1, which has no runtime in
  // this release, so only two roles; 550 and no GPU both get the base alone.
  struct Case {
    const char* what;
    NvidiaFacts gpu;
    std::string variant;
    std::vector<std::string> roles;
  } cases[] = {
      {"560: 12.4 with runtime", {"RTX", true, 560}, "NVIDIA CUDA 12.4", {"base", "CUDA 12.4 backend", "CUDA 12.4 runtime"}},
      {"581: 13.1 without runtime", {"RTX", true, 581}, "NVIDIA CUDA 13.1", {"base", "CUDA 13.1 backend"}},
      {"550: CPU", {"RTX", true, 550}, "CPU", {"base"}},
      {"no NVIDIA: CPU", {}, "CPU", {"base"}},
  };
  for (const auto& c : cases) {
    auto chosen = choose_special_release(full, c.gpu, windows_rules(), kWeb);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->variant, c.variant) << c.what;
    std::vector<std::string> roles;
    for (const auto& a : chosen->assets) roles.push_back(a.role);
    EXPECT_EQ(roles, c.roles) << c.what;
  }

  // Driver major 0 (not a number) still runs CUDA 11, never 12.
  json old = json::array({rel("v1", {asset("f-win-cuda-11.8-x64.zip"), asset("f-win-cuda-12.4-x64.zip")})});
  auto zero = choose_special_release(old, {"X", true, 0}, windows_rules(), kWeb);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->variant, "NVIDIA CUDA 11.8");
  // With no CPU asset in the release, the 11.8 build itself fills the base role.
  EXPECT_EQ(zero->assets[0].role, "base");

  // cuda-13 means 13.0; a runtime named cuda-13 alone is not found.
  json thirteen = json::array({rel("v1", {asset("f-win-cpu-x64.zip"), asset("f-win-cuda-13-x64.zip"),
                                          asset("cudart-f-win-cuda-13-x64.zip")})});
  EXPECT_EQ(choose_special_release(thirteen, {"X", true, 590}, windows_rules(), kWeb)->assets.size(), 2u);

  // Without NVIDIA a newest CUDA-only release is passed over for an older CPU one.
  json cuda_only_first = json::array({rel("v2", {asset("f-win-cuda-12.4-x64.zip")}), rel("v1", {asset("f-win-cpu-x64.zip")})});
  EXPECT_EQ(choose_special_release(cuda_only_first, {}, windows_rules(), kWeb)->tag, "v1");

  // A best CUDA asset outside GitHub passes over the whole release, CPU archive included.
  json bad = json::array({rel("v2", {asset("f-win-cpu-x64.zip"), asset("f-win-cuda-12.4-x64.zip", "https://x.example/a.zip")}),
                          rel("v1", {asset("f-win-cpu-x64.zip")})});
  EXPECT_EQ(choose_special_release(bad, {"X", true, 560}, windows_rules(), kWeb)->tag, "v1");

  // Linux: a macOS archive never becomes the base.
  json mac = json::array({rel("v1", {asset("f-bin-darwin-x64.tar.gz"), asset("f-bin-ubuntu-x64.tar.gz")})});
  EXPECT_EQ(choose_special_release(mac, {}, linux_rules(), kWeb)->assets[0].name, "f-bin-ubuntu-x64.tar.gz");
  EXPECT_FALSE(choose_special_release(json::array(), {}, linux_rules(), kWeb));
}

TEST(SpecialSelection, ReleaseUrlTable) {
  struct Case {
    std::string url;
    std::optional<std::string> owner_repo;
    std::string error;
  } cases[] = {
      {"https://github.com/acme/fast/releases", "acme/fast", ""},
      {"https://GitHub.COM/acme/fast/releases/tag/v1", "acme/fast", ""},
      {"https://github.com/acme/fast/Releases/", "acme/fast", ""},
      {"http://github.com/acme/fast/releases", std::nullopt, "专属环境 Release 地址必须来自 https://github.com。"},
      {"https://gitlab.com/acme/fast/releases", std::nullopt, "专属环境 Release 地址必须来自 https://github.com。"},
      {"https://github.com:8443/acme/fast/releases", std::nullopt, "专属环境 Release 地址必须来自 https://github.com。"},
      {"https://github.com/acme/fast", std::nullopt, "Release 地址必须是 https://github.com/作者/仓库/releases 格式。"},
      {"not a url", std::nullopt, "专属环境 Release 地址无效。"},
      {"https://git hub.com/a/b/releases", std::nullopt, "专属环境 Release 地址无效。"},
  };
  // Host matching ignores letter case, and the releases segment may carry capitals or a trailing
  // slash; http, another host or an explicit port share one error, a path without releases gets
  // another, and text that does not parse as an address a third.
  for (const auto& c : cases) {
    auto r = parse_release_url(c.url, kWeb);
    if (c.owner_repo) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->owner + "/" + r->repository, *c.owner_repo);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}
