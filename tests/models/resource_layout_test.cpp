#include "models/resource_layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/json_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

struct PathCase {
  const char* model_id;
  const char* resource_id;
  const char* file_name;
  const char* type;
  const char* expected;  // below the root, or the error text
  bool ok;
};

}  // namespace

TEST(ResolveResourcePath, LayoutAndChecksInTheirOrder) {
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
      {"m", "r", "a/./b", "transformers", "Transformers/m/a/./b", true},
      {"m", "r", "a//b/", "transformers", "Transformers/m/a//b/", true},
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
  const fs::path root = "/store";
  for (const auto& c : cases) {
    auto got = models::resolve_resource_path(root, c.model_id, c.resource_id, c.file_name, c.type);
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.model_id, c.resource_id, c.file_name, c.type));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->native(), "/store/" + std::string(c.expected));
    } else {
      ASSERT_FALSE(got) << got->native();
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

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

class ResourceMapTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root = dir.path();
  fs::path quant = root / "org_m" / "Quantizations";
  fs::path map = root / "org_m" / "Shared" / ".resource-map.json";

  fs::path lookup(const char* file_name = "model.gguf", const char* type = "main") {
    auto got = models::resolve_mapped_resource(root, "org/m", "Q4", file_name, type);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(fs::path());
  }
};

TEST_F(ResourceMapTest, LookupOrderIsMapThenDirectThenOlderName) {
  EXPECT_EQ(lookup(), quant / "model.gguf");  // nothing on disk: the direct path

  test::write_file(quant / "Q4_model.gguf", "old");
  EXPECT_EQ(lookup(), quant / "Q4_model.gguf");

  test::write_file(quant / "model.gguf", "direct");
  EXPECT_EQ(lookup(), quant / "model.gguf");

  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4", "main", "q4.gguf"));
  EXPECT_EQ(lookup(), quant / "model.gguf");  // mapped file missing: the direct one wins
  test::write_file(quant / "q4.gguf", "mapped");
  EXPECT_EQ(lookup(), quant / "q4.gguf");

  // The map's key carries the type: a "multimodal" lookup of the same id is not mapped.
  EXPECT_EQ(lookup("model.gguf", "multimodal"), root / "org_m" / "Shared" / "model.gguf");
}

TEST_F(ResourceMapTest, MappedNamesAreFinalComponentsOfRegularFiles) {
  test::write_file(quant / "model.gguf", "direct");
  test::write_file(quant / "escape.gguf", "x");
  fs::create_directories(quant / "folder.gguf");
  for (const char* value : {R"("../../escape.gguf")", R"("folder.gguf")", R"(7)", R"("..")"}) {
    test::write_file(map, fmt::format(R"({{"main:Q4": {}}})", value));
    auto expected = std::string(value) == R"("../../escape.gguf")" ? quant / "escape.gguf" : quant / "model.gguf";
    EXPECT_EQ(lookup(), expected) << value;
  }
  test::write_file(map, R"(["main:Q4"])");
  EXPECT_EQ(lookup(), quant / "model.gguf");
  test::write_file(map, "{torn");
  EXPECT_EQ(lookup(), quant / "model.gguf");
}

TEST_F(ResourceMapTest, TransformersResourcesAlwaysGetTheirDirectPath) {
  test::write_file(map, R"({"transformers:Q4": "other.json"})");
  EXPECT_EQ(lookup("sub/config.json", "transformers"), root / "Transformers" / "org_m" / "sub" / "config.json");
}

TEST_F(ResourceMapTest, WritesSortedPrettyJsonAndKeepsOtherMembers) {
  test::write_file(map, R"({"note": {"kept": [1, 2]}})");
  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "extra", "mtp", "x.gguf"));
  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4/K", "main", "q4.gguf"));
  EXPECT_EQ(test::read_file(map),
            "{\n  \"main:Q4_K\": \"q4.gguf\",\n  \"mtp:extra\": \"x.gguf\",\n  \"note\": {\n    \"kept\": [\n      1,\n"
            "      2\n    ]\n  }\n}");

  models::remove_resource_map_entry(root, "org/m", "extra", "mtp");
  models::remove_resource_map_entry(root, "org/m", "absent", "main");
  EXPECT_EQ(test::read_file(map), "{\n  \"main:Q4_K\": \"q4.gguf\",\n  \"note\": {\n    \"kept\": [\n      1,\n"
                                  "      2\n    ]\n  }\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(map.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST_F(ResourceMapTest, AMapThatIsNoObjectIsKeptByRemoveAndSetAsideByAdd) {
  models::remove_resource_map_entry(root, "org/m", "Q4", "main");
  EXPECT_FALSE(fs::exists(map)) << "remove creates no map";

  test::write_file(map, R"(["main:Q4"])");
  models::remove_resource_map_entry(root, "org/m", "Q4", "main");
  EXPECT_EQ(test::read_file(map), R"(["main:Q4"])");

  ASSERT_TRUE(models::add_resource_map_entry(root, "org/m", "Q4", "main", "q4.gguf"));
  EXPECT_EQ(test::read_file(map), "{\n  \"main:Q4\": \"q4.gguf\"\n}");
  EXPECT_EQ(test::read_file(map.parent_path() / ".resource-map.json.invalid"), R"(["main:Q4"])");
}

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
    for (int i = 1; i < 20; i += 2) EXPECT_EQ(doc.value(fmt::format("main:r{}-{}", t, i), ""), fmt::format("r{}-{}.gguf", t, i));
  }
}

TEST(ResourceMapErrors, FolderThatCannotBeCreated) {
  test::TempDir dir;
  test::write_file(dir / "m", "a file where the model folder belongs");
  auto added = models::add_resource_map_entry(dir.path(), "m", "Q4", "main", "q4.gguf");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("创建资源映射目录失败：")) << added.error();
  EXPECT_NE(added.error().find("(os error"), std::string::npos);
}
