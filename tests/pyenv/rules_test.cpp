// The pure decisions of the Transformers environments, by tables.
#include <gtest/gtest.h>

#include "pyenv/environment_install.hpp"
#include "pyenv/layout.hpp"
#include "pyenv/manifest.hpp"
#include "pyenv/model_dependencies.hpp"
#include "pyenv/pip_install.hpp"
#include "pyenv/python_runtime.hpp"
#include "pyenv/python_scripts.hpp"
#include "pyenv/transformers_status.hpp"
#include "pyenv/version_compare.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::pyenv;

// Each row asks whether latest is newer than installed. The table pins several rules: a trailing
// zero part counts ("4.57.0" is newer than "4.57", not the reverse), and an empty latest is never
// newer. Differing texts with no number parts count as newer, and whitespace around the text,
// U+3000 included, is ignored. An installed "unknown" or "" is behind. Dev sorts before rc, rc
// before the final release, and post after it, while a local label such as +cu128 sorts after the
// plain release.
TEST(CompareVersions, TableOfCases) {
  struct Case {
    const char* latest;
    const char* installed;
    bool newer;
  };
  const Case cases[] = {
      {"4.57.1", "4.57.1", false},
      {"4.57.1", "4.56.2", true},
      {"4.57", "4.57.0", false},
      {"4.57.0", "4.57", true},
      {"5.0.0rc1", "4.57.1", true},
      {"", "4.57.1", false},
      {"abc", "abd", true},
      {"  abc\u3000", "abc", false},
      {"4.57.1", "unknown", true},
      {"4.57.1", "", true},
      // Pre-releases and dev releases come before their final release.
      {"5.0.0", "5.0.0rc1", true},
      {"5.0.0rc1", "5.0.0", false},
      {"5.0.0", "5.0.0.dev0", true},
      {"5.0.0rc1", "5.0.0.dev0", true},
      {"5.0.0rc2", "5.0.0rc1", true},
      {"5.0.0b1", "5.0.0a3", true},
      {"5.0.0rc1", "5.0.0rc1.dev2", true},
      {"5.0.0.post1", "5.0.0", true},
      {"5.0.0", "5.0.0.post1", false},
      {"2.11.0+cu128", "2.11.0", true},
      {"99999999999999999999.1", "1.1", false},  // the overflowing run is left out: [1] against [1, 1]
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.latest, c.installed), c.newer) << c.latest << " vs " << c.installed;

  // A 60 KB version text from the index is read in one pass, without recursion.
  std::string long_version = "5";
  // Builds "5" followed by 30000 ".0" parts, 60001 characters in all. Numerically this still
  // equals 5.0.0, so it is newer than 4.57.1.
  for (int i = 0; i < 30000; ++i) long_version += ".0";
  EXPECT_TRUE(compare_versions(long_version, "4.57.1"));
  EXPECT_FALSE(compare_versions("4.57.1", long_version));
  // Appending rc1 makes the installed text a pre-release of the same numbers, so the plain text is
  // newer.
  EXPECT_TRUE(compare_versions(long_version, long_version + "rc1"));
  // A post-release outranks a local label even when the label is 60000 characters long.
  EXPECT_TRUE(compare_versions(long_version + ".post1", long_version + "+local." + std::string(60000, 'x')));
}

// version_number_parts collects each run of ASCII digits anywhere in the text, including the local
// label (128 from +cu128).
TEST(CompareVersions, NumberParts) {
  EXPECT_EQ(version_number_parts("4.57.1"), (std::vector<std::uint64_t>{4, 57, 1}));
  EXPECT_EQ(version_number_parts("2.11.0+cu128"), (std::vector<std::uint64_t>{2, 11, 0, 128}));
  EXPECT_TRUE(version_number_parts("unknown").empty());
  // The fullwidth ２ is not an ASCII digit, so only 3 is read from ２3. 18446744073709551616 is one
  // past the largest std::uint64_t and is dropped rather than wrapped, which leaves {1, 3, 7}.
  EXPECT_EQ(version_number_parts("v1-２3-18446744073709551616-7"), (std::vector<std::uint64_t>{1, 3, 7}));
}

// With no measured latencies the fixed order is kept. Measured indexes go first, lowest latency
// first, and unmeasured ones follow in fixed order: 120 ms for c and 300 ms for a put b last.
TEST(PipIndexes, AttemptOrderAndPercent) {
  const std::vector<std::string> fixed = {"https://a/simple", "https://b/pypi/web/simple", "https://c/pypi/simple"};
  EXPECT_EQ(pip_attempt_order(fixed, {}), fixed);
  EXPECT_EQ(pip_attempt_order(fixed, {{fixed[2], 120}, {fixed[0], 300}}),
            (std::vector<std::string>{fixed[2], fixed[0], fixed[1]}));
  // Equal latency: the one probed first stays first.
  EXPECT_EQ(pip_attempt_order(fixed, {{fixed[1], 40}, {fixed[2], 40}, {fixed[0], 41}}),
            (std::vector<std::string>{fixed[1], fixed[2], fixed[0]}));

  // Each band gives the progress range of a pip step and the percent reported at attempts 1, 2 and
  // 3 of 3.
  struct Band {
    std::uint8_t start, end;
    std::array<int, 3> percents;
  };
  for (const Band& b : {Band{52, 84, {52, 62, 73}}, Band{25, 32, {25, 27, 29}}, Band{84, 94, {84, 87, 90}},
                        Band{84, 91, {84, 86, 88}}, Band{8, 25, {8, 13, 19}}, Band{26, 40, {26, 30, 35}}}) {
    for (std::size_t i = 1; i <= 3; ++i) {
      // The figures fit start + (end - start) * (i - 1) / 3 with integer division. For 52-84,
      // attempt 2 gives 52 + 32 / 3 = 62 and attempt 3 gives 52 + 64 / 3 = 73, so the first
      // attempt sits at start and none reaches end.
      EXPECT_EQ(pip_attempt_percent(b.start, b.end, i, 3), b.percents[i - 1]) << int(b.start) << "-" << int(b.end);
    }
  }
}

TEST(PipIndexes, AddressesAndArguments) {
  core::Endpoints e;
  e.pypi_origin = "https://pypi.example";
  e.pypi_mirror_origin = "https://m1.example/";
  e.pypi_mirror2_origin = "https://m2.example";
  e.pytorch_index_origin = "https://torch.example";
  e.pytorch_mirror_origin = "https://tm.example";
  // Each origin gets its own path suffix, and the mirror's trailing slash is not doubled.
  EXPECT_EQ(pip_index_addresses(e), (std::array<std::string, 3>{"https://pypi.example/simple",
                                                                "https://m1.example/pypi/web/simple",
                                                                "https://m2.example/pypi/simple"}));
  // For PyTorch the mirror address comes before the direct index, whereas the PyPI list puts the
  // direct index first.
  EXPECT_EQ(pytorch_index_addresses(e),
            (std::array<std::string, 2>{"https://tm.example/pytorch/whl/cu128", "https://torch.example/whl/cu128"}));
  std::vector<std::string> packages = {"--upgrade", "transformers"};
  // The arguments are meant to follow a python interpreter (-m pip). The timeout text is passed
  // through as given, and the packages, options included, go after the index URL in their order.
  EXPECT_EQ(pip_install_args("45", "https://i/simple", packages),
            (std::vector<std::string>{"-m", "pip", "install", "--disable-pip-version-check", "--retries", "3",
                                      "--timeout", "45", "--index-url", "https://i/simple", "--upgrade",
                                      "transformers"}));
  PyEnvSettings s;
  s.endpoints.github_web_origin = "https://gh.example";
  s.endpoints.github_release_mirror_origin = "https://mirror.example";
  // Default settings fix the runtime release. Entry 0 is the direct release download, and entry 1
  // is the same file under the mirror's github-release path.
  EXPECT_EQ(python_runtime_addresses(s)[0],
            "https://gh.example/astral-sh/python-build-standalone/releases/download/20261110/"
            "cpython-3.12.16+20261110-x86_64-unknown-linux-gnu-install_only.tar.gz");
  EXPECT_EQ(python_runtime_addresses(s)[1],
            "https://mirror.example/github-release/astral-sh/python-build-standalone/20261110/"
            "cpython-3.12.16+20261110-x86_64-unknown-linux-gnu-install_only.tar.gz");
  // The ref is used as the archive file name exactly as given.
  EXPECT_EQ(transformers_archive_address(s.endpoints, "abc"), "https://gh.example/huggingface/transformers/archive/abc.zip");
}

// Each row holds the probe's stdout, the packages the marker line should yield (none when there is
// no marker), and the import names that have no package mapping.
TEST(DependencyPrecheck, MarkerAndAllowList) {
  struct Case {
    const char* stdout_text;
    std::optional<std::vector<std::string>> packages;  // none: no marker line
    std::vector<std::string> unlisted;
  };
  using V = std::vector<std::string>;
  // The marker counts only at the start of a line, and only its first occurrence; a trailing CR is
  // dropped. Import names map to distribution names (cv2 to opencv-python-headless, sklearn to
  // scikit-learn). Duplicates collapse in both lists and empty entries vanish. Lookup is exact, so
  // "Decord" and " timm" with its space land in unlisted.
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"loading…\nKEMBRY_MISSING_IMPORTS=decord,timm\n", V{"decord", "timm"}, {}},
      {"KEMBRY_MISSING_IMPORTS=cv2,yaml,cv2\r\n", V{"opencv-python-headless", "pyyaml"}, {}},
      {"KEMBRY_MISSING_IMPORTS=google", V{"protobuf"}, {}},
      {"KEMBRY_MISSING_IMPORTS=decord,flash_attn,flash_attn", V{"decord"}, {"flash_attn"}},
      {"KEMBRY_MISSING_IMPORTS=Decord", V{}, {"Decord"}},
      {"KEMBRY_MISSING_IMPORTS=,,,", V{}, {}},
      {"KEMBRY_MISSING_IMPORTS=KEMBRY_MISSING_IMPORTS=sklearn", V{"scikit-learn"}, {}},
      {"warning KEMBRY_MISSING_IMPORTS=decord\n", std::nullopt, {}},
      {"KEMBRY_MISSING_IMPORTS=av\nKEMBRY_MISSING_IMPORTS=lmdb\n", V{"av"}, {}},
      {"KEMBRY_MISSING_IMPORTS= timm", V{}, {" timm"}},
  };
  for (const auto& c : cases) {
    auto rest = marker_line_rest(c.stdout_text, kMissingImportsMarker);
    ASSERT_EQ(rest.has_value(), c.packages.has_value()) << c.stdout_text;
    if (!rest) continue;
    // An empty plan still means a marker was found, which is why the optional separates "no
    // marker" from "nothing missing".
    auto plan = plan_missing_dependencies(*rest);
    EXPECT_EQ(plan.packages, *c.packages) << c.stdout_text;
    EXPECT_EQ(plan.unlisted, c.unlisted) << c.stdout_text;
  }
}

// Unlike the missing-imports marker, the last KEMBRY_JSON line wins, CRLF included. Text before
// the marker on the same line disqualifies that line.
TEST(ProbeAnswers, OnlyTheMarkedLineIsTheAnswer) {
  EXPECT_EQ(json_result_line("noise\nKEMBRY_JSON={\"a\":1}\n"), "{\"a\":1}");
  EXPECT_EQ(json_result_line("KEMBRY_JSON=1\r\nKEMBRY_JSON=2\r\n"), "2");
  EXPECT_FALSE(json_result_line("{\"a\":1}\n"));
  EXPECT_FALSE(json_result_line("x KEMBRY_JSON={}\n"));
}

namespace {

// Builds a status whose id and kind are the same text and fills in the latest version and
// installed revision, which a failed probe must leave alone. It then applies the run.
TransformersEnvironmentStatus probed(std::string kind, std::string latest, std::string revision,
                                     std::expected<platform::ProcessResult, platform::RunError> run) {
  TransformersEnvironmentStatus s;
  s.id = s.kind = std::move(kind);
  s.latest_version = std::move(latest);
  s.installed_revision = std::move(revision);
  apply_environment_probe(s, run);
  return s;
}

// A finished run with the given stdout and exit code; stderr stays empty.
platform::ProcessResult answered(std::string out, int code = 0) {
  platform::ProcessResult r;
  r.status.code = code;
  r.stdout_text = std::move(out);
  return r;
}

}  // namespace

TEST(EnvironmentStatus, RecordFromTheProbe) {
  const std::string full =
      R"(KEMBRY_JSON={"transformers":"4.56.2","torch":"2.11.0","cuda":true,"missing":[],"import_errors":[]})";
  // A complete answer after noise yields installed, and latest 4.57.1 against the reported 4.56.2
  // makes update_available true. An empty latest never does.
  auto ok = probed("stable", "4.57.1", "", answered("a warning\n" + full + "\n"));
  EXPECT_TRUE(ok.installed);
  EXPECT_EQ(ok.transformers_version, "4.56.2");
  EXPECT_EQ(ok.torch_version, "2.11.0");
  EXPECT_TRUE(ok.cuda_available);
  EXPECT_EQ(ok.detail, "环境检测正常");
  EXPECT_TRUE(ok.update_available);
  EXPECT_FALSE(probed("stable", "", "", answered(full)).update_available);

  auto peft = probed("stable", "4.57.1", "",
                     answered(R"(KEMBRY_JSON={"transformers":"4.57.1","torch":"2.11.0","cuda":false,"missing":["peft"],"import_errors":[]})"));
  // A missing default dependency clears installed, and the detail names the package. Here the
  // versions match, so no update is expected in any case.
  EXPECT_FALSE(peft.installed);
  EXPECT_FALSE(peft.update_available);
  EXPECT_EQ(peft.detail, "缺少默认依赖：peft；点击安装可自动补齐");

  // Non-string versions read as "unknown", and non-string import errors are skipped when the rest
  // are joined with "; ".
  auto errors = probed("stable", "", "",
                       answered(R"(KEMBRY_JSON={"transformers":5,"missing":[],"import_errors":["torch: a","torchaudio: b",7]})"));
  EXPECT_FALSE(errors.installed);
  EXPECT_EQ(errors.transformers_version, "unknown");
  EXPECT_EQ(errors.torch_version, "unknown");
  EXPECT_EQ(errors.detail, "基础组件导入异常：torch: a; torchaudio: b；点击安装可修复");

  // When both lists are non-empty the detail carries both, missing packages first.
  auto both = probed("stable", "", "", answered(R"(KEMBRY_JSON={"missing":["soxr","av"],"import_errors":["torch: x"]})"));
  EXPECT_EQ(both.detail, "缺少默认依赖：soxr, av；组件导入异常：torch: x；点击安装可修复");

  // Development compares the installed commit with the newest one, byte for byte.
  const std::string dev_ok = R"(KEMBRY_JSON={"transformers":"5.0.0.dev0","missing":[],"import_errors":[]})";
  // For development, an empty installed revision also counts as behind the newest commit.
  EXPECT_TRUE(probed("development", "abc", "", answered(dev_ok)).update_available);
  EXPECT_TRUE(probed("development", "abc", "abd", answered(dev_ok)).update_available);
  EXPECT_FALSE(probed("development", "abc", "abc", answered(dev_ok)).update_available);
}

TEST(EnvironmentStatus, AnythingButTheMarkedObjectIsAFailedProbe) {
  platform::ProcessResult killed = answered("");
  killed.timed_out = true;
  killed.status = {.code = -1, .signal = 9};
  // Launch failures, a kill for too much output, a non-zero exit despite a valid answer, a
  // timeout, unmarked JSON, truncated JSON, an array and null must all produce the same failed
  // record.
  const std::vector<std::expected<platform::ProcessResult, platform::RunError>> runs = {
      std::unexpected(platform::RunError{.started = false, .text = "No such file or directory (os error 2)"}),
      std::unexpected(platform::RunError{.started = true, .text = "程序输出超过 1000 字节的上限，已结束（signal: 9 (SIGKILL)）"}),
      answered(R"(KEMBRY_JSON={"missing":[]})", 1),
      killed,
      answered("a warning\n{\"missing\":[]}\n"),  // JSON, but not the marked answer
      answered("KEMBRY_JSON={\"missing\":\n"),
      answered("KEMBRY_JSON=[]\n"),
      answered("KEMBRY_JSON=null\n"),
  };
  // A failed probe leaves transformers_version empty rather than "unknown", and it keeps the
  // caller's revision and latest version.
  for (const auto& run : runs) {
    auto s = probed("stable", "4.57.1", "rev", run);
    EXPECT_FALSE(s.installed);
    EXPECT_FALSE(s.update_available);
    EXPECT_EQ(s.transformers_version, "");
    EXPECT_EQ(s.detail, "环境目录存在，但依赖检测失败；请重新安装");
    EXPECT_EQ(s.installed_revision, "rev");
    EXPECT_EQ(s.latest_version, "4.57.1");
  }
}

// The stable channel reads info.version, which must be a string but may be empty. Every other
// channel, stable-ish included, reads sha.
TEST(LatestVersion, ReplyBodies) {
  struct Case {
    const char* channel;
    const char* body;
    std::expected<std::string, std::string> expected;
  };
  // Forty hexadecimal characters in mixed case. The rows show that a 39-character text and
  // option-like text are both refused, so only a full commit id reaches pip.
  const std::string sha = "0123456789abcdef0123456789ABCDEF01234567";
  const Case cases[] = {
      {"stable", R"({"info":{"version":"4.57.1"}})", "4.57.1"},
      {"stable", R"({"info":{"version":""}})", ""},
      {"stable", R"({"info":{"version":4}})", std::unexpected("PyPI 没有返回 Transformers 最新版本号。")},
      {"stable", R"({"info":[]})", std::unexpected("PyPI 没有返回 Transformers 最新版本号。")},
      {"development", R"({"sha":"0123456789abcdef0123456789ABCDEF01234567"})", sha},
      {"stable-ish", R"({"sha":"0123456789abcdef0123456789ABCDEF01234567"})", sha},
      {"development", R"({"sha":7})", std::unexpected("GitHub 没有返回 Transformers 主分支提交号。")},
      // Whatever goes on pip's command line must be a commit id and nothing else.
      {"development", R"({"sha":"--index-url=https://evil/simple"})",
       std::unexpected("GitHub 没有返回 Transformers 主分支提交号。")},
      {"development", R"({"sha":"0123456789abcdef0123456789abcdef0123456"})",
       std::unexpected("GitHub 没有返回 Transformers 主分支提交号。")},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_from_reply_body(c.channel, c.body), c.expected) << c.body;
  // A body that is not JSON fails with a prefix naming the source, chosen by channel, followed by
  // the parser's text.
  auto bad = latest_from_reply_body("stable", "<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析 PyPI 版本信息失败：")) << bad.error();
  bad = latest_from_reply_body("development", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("解析 GitHub 提交信息失败：")) << bad.error();
}

TEST(InstallVerification, Interpretation) {
  // Verification returns the marked JSON object itself. Only an array of names under missing fails
  // the check, so the number 7 there passes.
  auto ok = interpret_install_verification(
      answered("torch says hi\nKEMBRY_JSON={\"transformers\":\"4.57.1\",\"missing\":[]}\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["transformers"], "4.57.1");
  EXPECT_TRUE(interpret_install_verification(answered("KEMBRY_JSON={\"missing\":7}")));

  // A non-zero exit is reported with stderr as it stands, before any stdout parsing.
  platform::ProcessResult failed = answered("");
  failed.status.code = 1;
  failed.stderr_text = "Traceback\nImportError: torch";
  EXPECT_EQ(interpret_install_verification(failed).error(), "Transformers 环境验证失败：Traceback\nImportError: torch");

  EXPECT_EQ(interpret_install_verification(answered("KEMBRY_JSON={\"missing\":[\"soxr\"]}")).error(),
            "Transformers 默认依赖验证失败，以下组件未安装：soxr");
  // Non-string entries in missing are skipped when the names are joined.
  EXPECT_EQ(interpret_install_verification(answered("KEMBRY_JSON={\"missing\":[\"soxr\",3,\"av\"]}")).error(),
            "Transformers 默认依赖验证失败，以下组件未安装：soxr, av");
  // Each parse failure appends the whole stdout, newline included, after its reason.
  EXPECT_EQ(interpret_install_verification(answered("{\"missing\":[]}\n")).error(),
            "解析 Transformers 环境验证结果失败：没有找到验证结果行；输出：{\"missing\":[]}\n");
  EXPECT_EQ(interpret_install_verification(answered("KEMBRY_JSON=[1]\n")).error(),
            "解析 Transformers 环境验证结果失败：验证结果不是 JSON 对象；输出：KEMBRY_JSON=[1]\n");
  auto unparsable = interpret_install_verification(answered("KEMBRY_JSON={\n"));
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().starts_with("解析 Transformers 环境验证结果失败：")) << unparsable.error();
  EXPECT_TRUE(unparsable.error().ends_with("；输出：KEMBRY_JSON={\n")) << unparsable.error();
}

TEST(Manifest, GoldenBytes) {
  // The pretty output sorts keys and indents by two spaces. A non-string torchaudio becomes
  // "unknown" while the empty torchvision string is kept. A nullopt revision is written as null,
  // and installed_at is copied as given.
  const json verification = {{"transformers", "4.57.1"}, {"torch", "2.11.0"}, {"torchvision", ""},
                             {"torchaudio", 7},          {"cuda", true},       {"missing", json::array()}};
  auto stable = build_transformers_manifest(verification, kTransformersProfiles[0], "/e/transformers/instances/stable/venv/bin/python",
                                            std::nullopt, "1760000000");
  EXPECT_EQ(to_pretty_json(to_json(stable)),
            "{\n"
            "  \"cuda_available\": true,\n"
            "  \"default_dependency_profile\": \"multimodal-windows-v1\",\n"
            "  \"dependencies_complete\": true,\n"
            "  \"engine\": \"transformers\",\n"
            "  \"id\": \"stable\",\n"
            "  \"installed_at\": \"1760000000\",\n"
            "  \"kind\": \"stable\",\n"
            "  \"name\": \"Transformers Stable\",\n"
            "  \"python\": \"/e/transformers/instances/stable/venv/bin/python\",\n"
            "  \"revision\": null,\n"
            "  \"source\": \"pypi\",\n"
            "  \"torch_version\": \"2.11.0\",\n"
            "  \"torchaudio_version\": \"unknown\",\n"
            "  \"torchvision_version\": \"\",\n"
            "  \"transformers_version\": \"4.57.1\"\n"
            "}");
  // A verification that is not an object gives unknown versions and no CUDA, and profile 1 is
  // sourced from git. The invalid byte 0xFF in the path becomes the UTF-8 bytes of U+FFFD.
  auto dev = build_transformers_manifest(json::array(), kTransformersProfiles[1], "/p/\xff/python", "abc", "unknown");
  const json j = to_json(dev);
  EXPECT_EQ(j["revision"], "abc");
  EXPECT_EQ(j["source"], "git");
  EXPECT_EQ(j["cuda_available"], false);
  EXPECT_EQ(j["transformers_version"], "unknown");
  EXPECT_EQ(j["python"], "/p/\xEF\xBF\xBD/python");
}

// Flags accept only JSON booleans, so the string "true" and the number 1 both read as false. Text
// accepts only strings, so null reads as empty.
TEST(Manifest, ReaderTakesKeysByTypeOnly) {
  test::TempDir dir;
  test::write_file(dir / "m.json", R"({"dependencies_complete":"true","revision":null,"torch_version":"2.11.0","cuda_available":1})");
  test::write_file(dir / "bad.json", "{\"revision\":");
  test::write_file(dir / "list.json", "[1]");
  auto m = read_manifest_object(dir / "m.json");
  EXPECT_FALSE(manifest_flag(m, "dependencies_complete"));
  EXPECT_FALSE(manifest_flag(m, "cuda_available"));
  EXPECT_EQ(manifest_text(m, "revision"), "");
  EXPECT_EQ(manifest_text(m, "torch_version"), "2.11.0");
  // A truncated file, a top-level array and an absent file each read as an empty object rather
  // than an error.
  EXPECT_EQ(read_manifest_object(dir / "bad.json"), json::object());
  EXPECT_EQ(read_manifest_object(dir / "list.json"), json::object());
  EXPECT_EQ(read_manifest_object(dir / "missing.json"), json::object());
}

TEST(Layout, PathsProfilesAndRoots) {
  // Instance, venv and runtime paths all hang under the environments root in fixed subdirectories.
  EXPECT_EQ(transformers_venv_python(transformers_instance_dir("/e", "stable")), "/e/transformers/instances/stable/venv/bin/python");
  EXPECT_EQ(python_runtime_layout("/e/transformers", PyEnvSettings{}).interpreter, "/e/transformers/python-runtime/python312/bin/python3");
  EXPECT_EQ(find_transformers_profile("development")->name, std::string("Transformers Development"));
  // Profile lookup is exact, so different case, abbreviations, trailing spaces and empty ids all
  // find nothing.
  for (auto id : {"Stable", "dev", "stable ", ""}) EXPECT_EQ(find_transformers_profile(id), nullptr) << id;
  // At index 2 the distribution name uses a hyphen where the import name uses an underscore.
  EXPECT_EQ(default_dependency_distributions()[2], "huggingface-hub");
  EXPECT_EQ(kDefaultDependencyPackages[2], "huggingface_hub");
  // Surrounding whitespace, U+3000 included, is trimmed before the absolute-path check. Relative
  // and blank roots are refused with a single message.
  EXPECT_EQ(checked_environments_root(" /data/Environments\u3000").value(), "/data/Environments");
  for (auto root : {"", "Environments", "./x", "  "}) {
    EXPECT_EQ(checked_environments_root(root).error(), "环境目录必须是绝对路径。") << root;
  }
}

TEST(Scripts, CheckScriptsAssertTheConfiguredVersion) {
  // The configured "3.12" becomes the tuple (3, 12) in the assertion, so an interpreter of another
  // minor version fails the check script.
  EXPECT_EQ(runtime_check_script("3.12"),
            "import sys, venv, ensurepip, pip; assert sys.version_info[:2] == (3, 12); print(sys.executable)");
  EXPECT_NE(runtime_verify_script("3.11").find("sys.version_info[:2] == (3, 11)"), std::string::npos);
  EXPECT_NE(runtime_verify_script("3.11").find("venv/ensurepip/pip: OK"), std::string::npos);
}
