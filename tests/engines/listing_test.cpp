// Listing installed environments from fixture trees, older layouts included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/discovery.hpp"
#include "engines/listing.hpp"
#include "engines/runtime_swap.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::engines;
namespace fs = std::filesystem;

namespace {

// The listing looks for a file with this name; its content is never run here.
void server(const fs::path& folder) { test::write_file(folder / "llama-server", "#!/bin/sh\n"); }

void manifest(const fs::path& folder, const std::string& body) { test::write_file(folder / "environment.json", body); }

std::vector<std::string> ids(const std::vector<LlamaInstallation>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

}  // namespace

TEST(OfficialListing, CurrentLayoutWithManifest) {
  test::TempDir root;
  fs::path env = root / "llama.cpp";
  server(env / "runtime/build/bin");
  // Both byte-order marks are skipped before parsing. version.txt takes precedence over the
  // manifest's version, and its CRLF is trimmed. The root path itself is trimmed of spaces. The
  // server is found deeper, under runtime/build/bin.
  manifest(env, "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"variant":"CPU","installed_at":"1700000000","asset":"a.tar.gz","version":"b1"})");
  test::write_file(env / "version.txt", "b2\r\n");
  auto list = scan_official_installations("  " + root.path().string() + "  ");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& i = list->front();
  // Comparing the dumps pins both the values and the member order of to_json.
  EXPECT_EQ(to_json(i).dump(),
            ordered_json({{"id", "llama.cpp"}, {"name", "官方 llama.cpp"}, {"description", "通用 GGUF 模型推理引擎"},
                          {"version", "b2"}, {"variant", "CPU"}, {"path", env.string()},
                          {"executable", (env / "runtime/build/bin/llama-server").string()},
                          {"installed_at", "1700000000"}, {"asset", "a.tar.gz"}})
                .dump());
}

TEST(OfficialListing, VersionRepairAndFallbacks) {
  test::TempDir root;
  fs::path env = root / "llama.cpp";
  server(env / "runtime");
  manifest(env, R"({"version":"b1234"})");
  auto list = scan_official_installations(root.path().string());
  ASSERT_TRUE(list);
  // When version.txt is missing, the version is taken from the manifest and written back with a
  // newline. A manifest without a variant shows the unknown-build label.
  EXPECT_EQ(list->front().version, "b1234");
  EXPECT_EQ(list->front().variant, "未知构建");
  EXPECT_EQ(test::read_file(env / "version.txt"), "b1234\n");

  fs::remove(env / "version.txt");
  manifest(env, "{ not json");
  list = scan_official_installations(root.path().string());
  // An unreadable manifest gives "unknown", and that placeholder is never written to version.txt.
  EXPECT_EQ(list->front().version, "unknown");
  EXPECT_FALSE(fs::exists(env / "version.txt")) << "unknown is never written";
}

TEST(OfficialListing, LegacyLayouts) {
  {
    test::TempDir root;
    // In the older layouts, the environment sits either under Environments/llama.cpp or directly
    // at the root.
    server(root / "Environments/llama.cpp/runtime");
    auto list = scan_official_installations(root.path().string());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().path, (root / "Environments/llama.cpp").string());
  }
  {
    test::TempDir root;
    server(root / "runtime");
    auto list = scan_official_installations(root.path().string());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().path, root.path().string());
  }
  {
    // The root is the llama.cpp folder itself; others are looked for beside it.
    test::TempDir root;
    server(root / "llama.cpp/runtime");
    server(root / "fast/runtime");
    manifest(root / "fast", R"({"engine":"llama.cpp","name":"Fast"})");
    // The trailing slash must not stop the root from being recognized as the llama.cpp folder.
    auto all = list_all_installations((root / "llama.cpp/").string());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(ids(*all), (std::vector<std::string>{"llama.cpp", "fast"}));
  }
}

TEST(OfficialListing, VersionFoldersAreMigratedByByteOrder) {
  test::TempDir root;
  fs::path env = root / "llama.cpp";
  // "b100" sorts before "b99" because '1' < '9' at the second byte. So b99 comes last and becomes
  // the runtime, although it is numerically smaller. b100 is left in place.
  for (const char* v : {"b100", "b99"}) {
    server(env / v);
    manifest(env / v, std::string(R"({"version":")") + v + "\"}");
  }
  server(env / "b999");  // no manifest: never migrated
  // Folders starting with .staging- are never taken as versions, even when they hold a manifest.
  server(env / ".staging-b1000-1");
  manifest(env / ".staging-b1000-1", "{}");
  auto list = scan_official_installations(root.path().string());
  ASSERT_TRUE(list);
  EXPECT_TRUE(fs::exists(env / "runtime/environment.json"));
  EXPECT_TRUE(fs::exists(env / "b100"));
  EXPECT_FALSE(fs::exists(env / "b99"));
  // The manifest is copied up and its version written.
  EXPECT_EQ(list->front().version, "b99");
  EXPECT_EQ(test::read_file(env / "version.txt"), "b99\n");
}

TEST(AllListing, OtherEnvironmentsTable) {
  test::TempDir root;
  server(root / "llama.cpp/runtime");
  auto env = [&](const std::string& folder, const std::string& body, bool with_server = true) {
    if (with_server) server(root / folder / "runtime");
    manifest(root / folder, body);
  };
  // The engine name is matched case-insensitively, and an empty variant is kept as given.
  env("custom-1", R"({"engine":"LLAMA.CPP","environment_id":"custom-1","name":"Mine","variant":""})");
  env("no-engine", R"({"name":"x"})");
  env("other-engine", R"({"engine":"transformers"})");
  env("no-server", R"({"engine":"llama.cpp"})", false);
  // This folder is dropped because an id equal to llama.cpp in any case is refused. Also dropped:
  // a missing or foreign engine, no server, and a .deleting- prefix. That leaves llama.cpp,
  // custom-1, one of dup/DUP and plain, the last with its folder name as id.
  env("claims-official", R"({"engine":"llama.cpp","environment_id":"Llama.Cpp"})");
  env("dup-a", R"({"engine":"llama.cpp","environment_id":"dup","name":"A"})");
  env("dup-b", R"({"engine":"llama.cpp","environment_id":"DUP","name":"B"})");
  env("plain", R"({"engine":"llama.cpp"})");
  env(".deleting-custom-9", R"({"engine":"llama.cpp","environment_id":"custom-9"})");
  auto all = list_all_installations(root.path().string());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->front().id, "llama.cpp");
  std::map<std::string, LlamaInstallation> by_id;
  for (const auto& i : *all) by_id[i.id] = i;
  EXPECT_EQ(all->size(), 4u) << testing::PrintToString(ids(*all));
  EXPECT_EQ(by_id["custom-1"].name, "Mine");
  EXPECT_EQ(by_id["custom-1"].variant, "");
  EXPECT_EQ(by_id["plain"].variant, "专属构建");
  EXPECT_EQ(by_id["plain"].version, "unknown");
  ASSERT_EQ(by_id.count("dup") + by_id.count("DUP"), 1u) << "one of two folders claiming the same id";

  test::TempDir empty;
  // A missing or blank root gives an empty list, not an error.
  EXPECT_EQ(list_all_installations((empty / "missing").string())->size(), 0u);
  EXPECT_EQ(scan_official_installations((empty / "missing").string())->size(), 0u);
  EXPECT_EQ(scan_official_installations("   ")->size(), 0u);
}

// The order does not depend on the file system: folder names with ASCII letters folded to
// upper case (so "_" follows the letters), then bytes; of two folders claiming one id, the first in that order keeps it.
TEST(AllListing, StableOrderAndTheFirstFolderWinsAnId) {
  test::TempDir root;
  server(root / "llama.cpp/runtime");
  // Created in an order unlike the expected one.
  int n = 0;
  for (const char* folder : {"zeta", "Beta", "alpha", "beta", "custom-10", "custom-9", "Alpha2", "_x", "Zulu"}) {
    server(root / folder / "runtime");
    // Ids of their own, so that Beta and beta are two environments.
    manifest(root / folder, fmt::format(R"({{"engine":"llama.cpp","environment_id":"e{}","name":"{}"}})", ++n, folder));
  }
  auto all = list_all_installations(root.path().string());
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> names;
  for (const auto& i : *all) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"官方 llama.cpp", "alpha", "Alpha2", "Beta", "beta", "custom-10", "custom-9",
                                             "zeta", "Zulu", "_x"}));

  test::TempDir dup;
  // Folded to upper case, the names order as DUP-A < DUP-B < DUP-C, so Dup-a keeps the id. dup-c's
  // "DUP" also collides, which shows ids are compared without regard to case.
  for (const char* folder : {"dup-b", "Dup-a", "dup-c"}) {
    server(dup / folder / "runtime");
    manifest(dup / folder, fmt::format(R"({{"engine":"llama.cpp","environment_id":"{}","name":"{}"}})",
                                       folder == std::string("dup-c") ? "DUP" : "dup", folder));
  }
  auto one = list_all_installations(dup.path().string());
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "Dup-a");
}

TEST(AllListing, ServerSearchStaysInsideTheRuntime) {
  test::TempDir root, outside;
  server(outside.path());
  fs::create_directories(root / "evil/runtime");
  // Neither the symlink out to / nor the symlinked server is followed, so this environment is not
  // listed.
  fs::create_directory_symlink("/", root / "evil/runtime/up");
  fs::create_symlink(outside / "llama-server", root / "evil/runtime/llama-server");
  manifest(root / "evil", R"({"engine":"llama.cpp"})");
  auto all = list_all_installations(root.path().string());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(OfficialListing, AFileInPlaceOfTheFolderIsAnError) {
  test::TempDir root;
  test::write_file(root / "x/llama.cpp", "file");
  auto r = scan_official_installations((root / "x/llama.cpp").string());
  ASSERT_FALSE(r);
  // A file at the environment path is an error naming that path, unlike a missing path, which
  // gives an empty list.
  EXPECT_EQ(r.error(), "llama.cpp 环境路径不是目录：" + (root / "x/llama.cpp").string());
}

// What a process ended mid-swap leaves, as the listing finds it: the runtime's own pair names
// the build even while a run holds the folder; once nothing holds it, the folder's pair is
// brought in line, a runtime missing beside its backup comes back, and temporaries go.
TEST(Listing, ASwapCutShortIsSettled) {
  test::TempDir root;
  fs::path env = root / "fast";
  // Writes a matching manifest and version.txt into folder, so the runtime's pair and the folder's
  // pair can disagree.
  auto pair = [](const fs::path& folder, const std::string& version) {
    manifest(folder, R"({"engine":"llama.cpp","environment_id":"fast","asset":")" + version + R"(.zip","version":")" +
                         version + R"("})");
    test::write_file(folder / "version.txt", version + "\n");
  };
  server(env / "runtime");
  pair(env / "runtime", "b2");
  pair(env, "b1");
  server(env / ".runtime-backup");
  // A leftover temporary from an interrupted version.txt write.
  test::write_file(env / "version.txt.tmp-12-0", "b2\n");
  {
    // While the lock is held, the listing only reads: it reports the runtime's b2 and changes no
    // files.
    auto held = EnvironmentLock::acquire(env);
    ASSERT_TRUE(held);
    auto list = list_all_installations(root.path().string());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().version, "b2");
    EXPECT_EQ(list->front().asset, "b2.zip");
    EXPECT_EQ(test::read_file(env / "version.txt"), "b1\n") << "a folder in use is not touched";
    EXPECT_TRUE(fs::exists(env / "version.txt.tmp-12-0"));
  }
  // Once the lock is released, the folder's pair is copied from the runtime and the temporary is
  // deleted.
  auto list = list_all_installations(root.path().string());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->front().version, "b2");
  EXPECT_EQ(test::read_file(env / "version.txt"), "b2\n");
  EXPECT_EQ(test::read_file(env / "environment.json"), test::read_file(env / "runtime/environment.json"));
  EXPECT_FALSE(fs::exists(env / "version.txt.tmp-12-0"));
  EXPECT_TRUE(fs::exists(env / ".runtime-backup")) << "an old build is removed by the next install, not here";

  // Between the renames of an official update: only the backup, described by the folder's pair.
  fs::path official = root / "llama.cpp";
  // Only the backup exists, as between the two renames. The listing moves it back to runtime,
  // reports the folder's b7 and leaves no backup behind.
  server(official / ".runtime-backup");
  pair(official, "b7");
  auto official_list = scan_official_installations(root.path().string());
  ASSERT_TRUE(official_list) << official_list.error();
  ASSERT_EQ(official_list->size(), 1u);
  EXPECT_EQ(official_list->front().version, "b7");
  EXPECT_EQ(official_list->front().executable, (official / "runtime/llama-server").string());
  EXPECT_FALSE(fs::exists(official / ".runtime-backup"));
}
