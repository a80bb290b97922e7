/*
 * Tests how the model store lays out its files on disk. resolve_resource_path turns a model id,
 * resource id, file name and type into a path under a root, or returns an error text. A per-model
 * JSON map in Shared/.resource-map.json can redirect a lookup. add_resource_map_entry and
 * remove_resource_map_entry edit that map, and resolve_mapped_resource reads it before falling
 * back to the direct path or to an older file name. Temporaries whose names carry the owning pid
 * are swept once that process is gone. Each fixture test works in its own TempDir, so no state is
 * shared between tests.
 */
#include "models/resource_layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/json_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// One table row. When ok is true, expected is appended to "/store/" to form the path; when it is
// false, expected must equal the error text exactly.
struct PathCase {
  std::string_view model_id;
  std::string_view resource_id;
  std::string_view file_name;
  std::string_view type;
  std::string_view expected;  // below the root, or the error text
  bool ok;
};

// Shows control characters in a failure's trace.
std::string visible(std::string_view text) {
  // Turns each byte below 0x20 into \xNN, so a NUL shows as \x00 and a tab as \x09. This lets a
  // trace show where an embedded control byte sits.
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Every id, file name and repository path reaches a folder through this one check.
TEST(ResolveResourcePath, LayoutAndChecksInTheirOrder) {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NULs: a string_view built from a plain literal stops at the first
  // NUL, so "sub\0/x.bin" would become "sub". The check order can be read from the rows. {"", "r",
  // "..", "lora"} has a bad id, name and type but gets the id error. {"m", "r", "..", "Main"} gets
  // the name error rather than the type error.
  const PathCase cases[] = {
      {"Qwen/Qwen3-8B", "Q4", "sub/model.gguf", "main", "Qwen_Qwen3-8B/Quantizations/model.gguf", true},
      {"m", "r", "mmproj.gguf", "mtp", "m/Shared/mmproj.gguf", true},
      {"m", "other", "mmproj.gguf", "multimodal", "m/Shared/mmproj.gguf", true},
      {" ", "r", "x.gguf", "main", "_/Quantizations/x.gguf", true},
      {"m", "r", "b.gguf/", "main", "m/Quantizations/b.gguf", true},
      {"m", "r", "a\\b.gguf", "main", "m/Quantizations/b.gguf", true},
      {"m", "r", "C:\\models\\m.gguf", "main", "m/Quantizations/m.gguf", true},
      {"m", "r", "a/.", "main", "m/Quantizations/a", true},
      {"m", "r", "../up.gguf", "main", "m/Quantizations/up.gguf", true},
      {"m", "r", "x.gguf", "Main", "不支持的模型资源类型", false},
      {"m", "r", "x.gguf", "lora", "不支持的模型资源类型", false},
      {"m", "r", "..", "Main", "资源文件名无效", false},  // the name is checked before the type
      {"m", "r", "", "main", "资源文件名无效", false},
      {"m", "r", ".", "main", "资源文件名无效", false},
      {"m", "r", "a/..", "main", "资源文件名无效", false},
      {"m", "r", "C:", "main", "资源文件名无效", false},
      {"m", "r", "\\\\server\\share", "main", "资源文件名无效", false},
      {"", "r", "..", "lora", "模型或资源 ID 无效", false},
      {"m", "", "x.gguf", "main", "模型或资源 ID 无效", false},
      // A model folder named Transformers would be the Transformers tree itself.
      {"Transformers", "r", "x.gguf", "main", "模型或资源 ID 无效", false},
      {"Transformers", "r", "config.json", "transformers", "模型或资源 ID 无效", false},
      {"transformers", "r", "x.gguf", "main", "transformers/Quantizations/x.gguf", true},
      {"org/m", "r", "config.json", "transformers", "Transformers/org_m/config.json", true},
      {"m", "r", "a/b/model.safetensors", "transformers", "Transformers/m/a/b/model.safetensors", true},
      {"m", "r", "a//b", "transformers", "Transformers/m/a//b", true},
      {"m", "r", "...a", "transformers", "Transformers/m/...a", true},
      {"m", "r", "a/. b", "transformers", "Transformers/m/a/. b", true},
      // A trailing separator names the folder, which a download would report as the file.
      {"m", "r", "config/", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a//b/", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a\\", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/./b", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/.", "transformers", "Transformers 仓库文件路径无效", false},
      // System calls end a path at a NUL: "sub\0/x.bin" would be the file "sub".
      {"m", "r", "sub\0/x.bin"sv, "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/..\0/x"sv, "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "tab\tname", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/.. /x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/../x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/.../x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", ". /x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "nul\0.gguf"sv, "main", "资源文件名无效", false},
      {"m", "r", "x\0/b.gguf"sv, "main", "资源文件名无效", false},
      {"m", "r", "line\n.gguf", "mtp", "资源文件名无效", false},
      {"m", "r", "a/..\0"sv, "main", "资源文件名无效", false},
      {"m", "r", "a/.. ", "main", "资源文件名无效", false},
      {"m", "r", "...", "main", "资源文件名无效", false},
      {"m\0"sv, "r", "x.gguf", "main", "模型或资源 ID 无效", false},
      {"m", "r\x01", "x.gguf", "main", "模型或资源 ID 无效", false},
      {"m\x1f", "r", "config.json", "transformers", "模型或资源 ID 无效", false},
      {"m", "r", "../x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a/../x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "a\\..\\x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "/x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "\\\\server\\share\\x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "C:x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "C:\\x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "./x", "transformers", "Transformers 仓库文件路径无效", false},
      {"m", "r", "", "transformers", "Transformers 仓库文件路径无效", false},
  };
  // Nothing under /store is touched, and the expected successes need no folder to exist, so
  // resolution composes paths without reading the disk.
  const fs::path root = "/store";
  for (const auto& c : cases) {
    // Non-transformers names keep only their last component, with a backslash counting as a
    // separator: "C:\models\m.gguf" gives m.gguf. Transformers paths keep every component. In ids,
    // "/" and " " become "_". The type main goes to Quantizations, mtp and multimodal go to
    // Shared, and transformers goes to Transformers/<model>.
    auto got = models::resolve_resource_path(root, c.model_id, c.resource_id, c.file_name, c.type);
    // The trace is set before the assertions so every failure names its case. The type needs no
    // visible() because no row puts control bytes in it.
    SCOPED_TRACE(fmt::format("{} {} {} {}", visible(c.model_id), visible(c.resource_id), visible(c.file_name), c.type));
    if (c.ok) {
      // An ASSERT returns from the test, so the first failing case hides the rows after it.
      ASSERT_TRUE(got) << got.error();
      // Expected texts use '/' because native() is compared as a POSIX string.
      EXPECT_EQ(got->native(), "/store/" + std::string(c.expected));
    } else {
      // The streamed got->native() is evaluated only when the assertion fails, which is exactly
      // when got holds a path.
      ASSERT_FALSE(got) << got->native();
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

// An existing extension gains ".part". A name without one gains ".bin.part". ".env" counts as
// having no extension, while "a." has the extension "." and so gives "a..part". In the last row
// the extension is dropped and ".bin.part" is used.
TEST(PartialFilePath, ExtensionGainsPartOrBinPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"model.gguf", "model.gguf.part"}, {"archive.tar.gz", "archive.tar.gz.part"},
      {"README", "README.bin.part"},     {".env", ".env.bin.part"},
      {"a.", "a..part"},                 {"x.\xff\xfe", "x.bin.part"},
  };
  for (auto [name, partial] : cases) {
    EXPECT_EQ(models::partial_file_path(fs::path("/s/m/Quantizations") / name),
              fs::path("/s/m/Quantizations") / partial)
        << name;
  }
}

// Member order matters: dir is declared first, so dir.path() is valid when root is initialised,
// and quant and map are built from root.
class ResourceMapTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root = dir.path();
  // The id "org/m" maps to the folder org_m, as in the path table.
  fs::path quant = root / "org_m" / "Quantizations";
  fs::path map = root / "org_m" / "Shared" / ".resource-map.json";

  // Every lookup uses model "org/m" and resource "Q4". An error is recorded as a failure and
  // returns an empty path, so the later EXPECT_EQ fails as well.
  fs::path lookup(const char* file_name = "model.gguf", const char* type = "main") {
    auto got = models::resolve_mapped_resource(root, "org/m", "Q4", file_name, type);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(fs::path());
  }
};

TEST_F(ResourceMapTest, LookupOrderIsMapThenDirectThenOlderName) {
  EXPECT_EQ(lookup(), quant / "model.gguf");  // nothing on disk: the direct path

  // With no direct file present, the older name, the resource id joined to the file name with "_",
  // is found.
  test::write_file(quant / "Q4_model.gguf", "old");
  EXPECT_EQ(lookup(), quant / "Q4_model.gguf");

  test::write_file(quant / "model.gguf", "direct");
  // Once the direct file exists, it wins over the older name.
  EXPECT_EQ(lookup(), quant / "model.gguf");

  // This writes the key "main:Q4" into the map; the key is the type, a colon, then the resource
  // id.
  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4", "main", "q4.gguf"));
  EXPECT_EQ(lookup(), quant / "model.gguf");  // mapped file missing: the direct one wins
  test::write_file(quant / "q4.gguf", "mapped");
  EXPECT_EQ(lookup(), quant / "q4.gguf");

  // The map's key carries the type: a "multimodal" lookup of the same id is not mapped.
  EXPECT_EQ(lookup("model.gguf", "multimodal"), root / "org_m" / "Shared" / "model.gguf");
}

// Each value below is written as the map entry for "main:Q4". Only "../../escape.gguf" is used,
// reduced to its last component, a regular file that exists. A folder, a number, "..", ".. " and a
// name holding a JSON-escaped NUL all fall back to the direct file. The NUL case falls back even
// though the file "cut" exists.
TEST_F(ResourceMapTest, MappedNamesAreFinalComponentsOfRegularFiles) {
  test::write_file(quant / "model.gguf", "direct");
  test::write_file(quant / "escape.gguf", "x");
  test::write_file(quant / "cut", "a NUL would end the mapped name here");
  fs::create_directories(quant / "folder.gguf");
  for (const char* value :
       {R"("../../escape.gguf")", R"("folder.gguf")", R"(7)", R"("..")", R"("cut\u0000.gguf")", R"(".. ")"}) {
    // Doubled braces are fmt's literal braces, giving {"main:Q4": <value>}.
    test::write_file(map, fmt::format(R"({{"main:Q4": {}}})", value));
    auto expected = std::string(value) == R"("../../escape.gguf")" ? quant / "escape.gguf" : quant / "model.gguf";
    EXPECT_EQ(lookup(), expected) << value;
  }
  // A map that is an array, or one that fails to parse, is ignored rather than reported.
  test::write_file(map, R"(["main:Q4"])");
  EXPECT_EQ(lookup(), quant / "model.gguf");
  test::write_file(map, "{torn");
  EXPECT_EQ(lookup(), quant / "model.gguf");
}

TEST_F(ResourceMapTest, TransformersResourcesAlwaysGetTheirDirectPath) {
  // A transformers entry in the map is present yet ignored.
  test::write_file(map, R"({"transformers:Q4": "other.json"})");
  EXPECT_EQ(lookup("sub/config.json", "transformers"), root / "Transformers" / "org_m" / "sub" / "config.json");
}

// The map is written with sorted keys, two-space indents and no trailing newline. The resource id
// "Q4/K" is stored in the key as Q4_K. Members that are not entries, such as "note", are kept as
// they were.
TEST_F(ResourceMapTest, WritesSortedPrettyJsonAndKeepsOtherMembers) {
  test::write_file(map, R"({"note": {"kept": [1, 2]}})");
  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "extra", "mtp", "x.gguf"));
  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4/K", "main", "q4.gguf"));
  EXPECT_EQ(test::read_file(map),
            "{\n  \"main:Q4_K\": \"q4.gguf\",\n  \"mtp:extra\": \"x.gguf\",\n  \"note\": {\n    \"kept\": [\n      1,\n"
            "      2\n    ]\n  }\n}");

  models::remove_resource_map_entry(root, "org/m", "extra", "mtp");
  // Removing a key that is absent is not an error and leaves the file's other contents unchanged.
  models::remove_resource_map_entry(root, "org/m", "absent", "main");
  EXPECT_EQ(test::read_file(map), "{\n  \"main:Q4_K\": \"q4.gguf\",\n  \"note\": {\n    \"kept\": [\n      1,\n"
                                  "      2\n    ]\n  }\n}");
  // Shared holds only the map afterwards, so any temporary file used while writing must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(map.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// Remove never creates or rewrites a map that is missing or not an object. Add moves such a map
// aside and starts a fresh object.
TEST_F(ResourceMapTest, AMapThatIsNoObjectIsKeptByRemoveAndSetAsideByAdd) {
  models::remove_resource_map_entry(root, "org/m", "Q4", "main");
  EXPECT_FALSE(fs::exists(map)) << "remove creates no map";

  test::write_file(map, R"(["main:Q4"])");
  models::remove_resource_map_entry(root, "org/m", "Q4", "main");
  EXPECT_EQ(test::read_file(map), R"(["main:Q4"])");

  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4", "main", "q4.gguf"));
  EXPECT_EQ(test::read_file(map), "{\n  \"main:Q4\": \"q4.gguf\"\n}");
  EXPECT_EQ(test::read_file(map.parent_path() / ".resource-map.json.invalid"), R"(["main:Q4"])");

  // Later unreadable maps go beside the first, never over it.
  for (const char* torn : {"{torn", "\"text\""}) {
    // "\"text\"" parses as JSON but is not an object, so it is set aside like "{torn". The
    // suffixes continue at .invalid.2 and .invalid.3.
    test::write_file(map, torn);
    ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q5", "main", "q5.gguf"));
  }
  EXPECT_EQ(test::read_file(map.parent_path() / ".resource-map.json.invalid"), R"(["main:Q4"])");
  EXPECT_EQ(test::read_file(map.parent_path() / ".resource-map.json.invalid.2"), "{torn");
  EXPECT_EQ(test::read_file(map.parent_path() / ".resource-map.json.invalid.3"), "\"text\"");
  EXPECT_EQ(test::read_file(map), "{\n  \"main:Q5\": \"q5.gguf\"\n}");
}

// Six threads each add 20 ids, and every odd i removes the even id before it, leaving 6 × 10 = 60
// entries. A lost update would show as a missing odd key, a leftover even key, or a size other
// than 60.
TEST_F(ResourceMapTest, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        auto id = fmt::format("r{}-{}", t, i);
        EXPECT_TRUE(models::add_resource_map_entry(root, "org/m", id, "main", id + ".gguf"));
        if (i % 2) models::remove_resource_map_entry(root, "org/m", fmt::format("r{}-{}", t, i - 1), "main");
      }
    });
  }
  for (auto& w : writers) w.join();
  auto doc = json::parse(test::read_file(map));
  EXPECT_EQ(doc.size(), 60u);
  for (int t = 0; t < 6; ++t) {
    // The default "" makes a missing key fail the comparison instead of throwing.
    for (int i = 1; i < 20; i += 2) EXPECT_EQ(doc.value(fmt::format("main:r{}-{}", t, i), ""), fmt::format("r{}-{}.gguf", t, i));
  }
}

TEST(ResourceMapErrors, FolderThatCannotBeCreated) {
  test::TempDir dir;
  // A plain file sits at the model folder's path, so the folder for the map cannot be created. The
  // error keeps a fixed prefix and includes the OS error text.
  test::write_file(dir / "m", "a file where the model folder belongs");
  auto added = models::add_resource_map_entry(dir.path(), "m", "Q4", "main", "q4.gguf");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("创建资源映射目录失败：")) << added.error();
  EXPECT_NE(added.error().find("(os error"), std::string::npos);
}

namespace {

// The pid of a child that has ended and been reaped: no process holds it (until the system
// hands it out again, far later than this test runs).
long gone_pid() {
  // The child leaves at once through _exit, which skips atexit handlers and stdio flushing in the
  // copied process. The parent reaps it, so the pid is free.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace

TEST(StoreTemporaries, OnlyExactNamesOfGoneProcessesAreSwept) {
  test::TempDir dir;
  const fs::path root = dir.path();
  const long gone = gone_pid();
  // Builds a name of the form <name>.kembry-tmp-<pid>-<n>, with n defaulting to 0.
  const auto tmp = [&](std::string name, long pid, int n = 0) { return fmt::format("{}.kembry-tmp-{}-{}", name, pid, n); };
  const fs::path quant = root / "org_m" / "Quantizations";
  const fs::path shared = root / "org_m" / "Shared";
  const fs::path transformers = root / "Transformers";
  const fs::path kembry = transformers / "org_m" / ".kembry";

  // Only exact names owned by the reaped pid are swept. These cover the model's Quantizations,
  // Shared and .kembry folders, its Transformers folder, and top-level Transformers entries for
  // ".org_m". The older ".org_m.kembry-import-<pid>" folder form is swept too.
  const std::vector<fs::path> swept = {
      transformers / tmp(".org_m", gone) / "sub" / "weights.bin",  // a killed folder import
      quant / tmp("q4.gguf", gone, 3),
      shared / tmp(".resource-map.json", gone, 1),
      kembry / tmp("manifest.json", gone, 2),
      transformers / "org_m" / tmp("MODEL.GGUF", gone),
      transformers / fmt::format(".org_m.kembry-import-{}", gone) / "config.json",  // the form folder imports once used
  };
  const std::vector<fs::path> kept = {
      quant / "q4.gguf",
      quant / tmp("q5.gguf", ::getpid()),                    // this process may still be writing it
      transformers / tmp(".org_m", 1) / "config.json",         // a live process
      transformers / tmp(".org_mm", gone) / "config.json",     // another model
      transformers / tmp("org_m", gone) / "config.json",       // not the import's form
      transformers / fmt::format(".org_m.kembry-tmp-{}", gone),  // no counter
      quant / fmt::format("q4.gguf.kembry-tmp-{}-x", gone),
      quant / fmt::format("q4.gguf.kembry-tmp--{}", gone),
      quant / fmt::format("q4.gguf.kembry-import-{}", gone),  // earlier imports of files: no owner to tell
      transformers / fmt::format(".org_m.kembry-import-{}x", gone),
      root / "other" / "Quantizations" / tmp("x.gguf", gone),
  };
  for (const auto& p : swept) test::write_file(p, "left over");
  for (const auto& p : kept) test::write_file(p, "kept");
  // A leftover that is a link goes as a link; what it names stays.
  test::write_file(dir / "outside" / "data.bin", "outside");
  // A link named like a swept import folder, pointing outside the store.
  fs::create_directory_symlink(dir / "outside", transformers / tmp(".org_m", gone, 9));

  models::sweep_model_temporaries(root, "org/m");
  for (const auto& p : swept) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_FALSE(fs::exists(transformers / tmp(".org_m", gone))) << "the whole folder goes";
  // symlink_status checks the link itself, not what it names.
  EXPECT_FALSE(fs::exists(fs::symlink_status(transformers / tmp(".org_m", gone, 9))));
  EXPECT_EQ(test::read_file(dir / "outside" / "data.bin"), "outside");
  for (const auto& p : kept) EXPECT_EQ(test::read_file(p), "kept") << p;

  // A model folder that is a link names a folder outside the store, which is not swept.
  const fs::path elsewhere = dir / "elsewhere" / "Quantizations" / tmp("x.gguf", gone);
  test::write_file(elsewhere, "not the store's");
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  // The model folder "linked" is a link, so its target is left alone.
  models::sweep_model_temporaries(root, "linked");
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST(StoreTemporaries, NamesCarryTheirOwner) {
  // A temporary name starts with the given name and the marker, and store_temporary_owner reads
  // this process's pid back from it.
  auto name = models::store_temporary_name("manifest.json");
  EXPECT_TRUE(name.starts_with("manifest.json.kembry-tmp-")) << name;
  EXPECT_EQ(models::store_temporary_owner(name), ::getpid());
  EXPECT_NE(models::store_temporary_name("manifest.json"), name) << "each call makes a new name";
  // Rejected forms: a missing counter, a pid that is not a number, an empty base name, pid 0, and
  // a different marker.
  for (const char* other : {"x.kembry-tmp-12", "x.kembry-tmp-a-1", ".kembry-tmp-12-1", "x.kembry-tmp-0-1", "x.tmp-12-1"}) {
    EXPECT_FALSE(models::store_temporary_owner(other)) << other;
  }
}
