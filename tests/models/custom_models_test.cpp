#include "models/custom_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/models/failing_file_ops.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace kembry::models;
namespace fs = std::filesystem;

namespace {

struct Store {
  test::TempDir dir;
  std::string root = (dir / "ModelHub").string();
  fs::path file = dir / "ModelHub" / "custom_models.json";
  void put(const std::string& text) { test::write_file(file, text); }
  std::string text() { return test::read_file(file); }
};

}  // namespace

TEST(CustomModels, MissingFileGivesTheDefaultAndWritesNothing) {
  Store s;
  auto doc = get_custom_models(s.root);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"models":[],"schema_version":1})");
  EXPECT_TRUE(fs::is_directory(s.root));
  EXPECT_TRUE(fs::is_empty(s.root));
}

TEST(CustomModels, RootsMustBeAbsolute) {
  EXPECT_EQ(get_custom_models("ModelHub").error(), "模型存储目录必须是绝对路径");
  EXPECT_EQ(save_custom_model("", json{{"id", "a"}, {"name", "b"}}).error(), "模型存储目录必须是绝对路径");
  EXPECT_EQ(replace_custom_models(" rel ", json::array()).error(), "模型存储目录必须是绝对路径");
}

TEST(CustomModels, UpgradesOldDocumentsOnceAndKeepsOtherMembers) {
  struct Case {
    const char* stored;
    const char* replied;
  } cases[] = {
      {"null", R"({"models":[],"schema_version":1})"},
      {R"({"schema_version":2,"models":[{"id":"a"}],"x":1})", R"({"models":[{"id":"a"}],"schema_version":1,"x":1})"},
      {R"({"schema_version":1,"models":{"id":"a"}})", R"({"models":[],"schema_version":1})"},
      {R"({"schema_version":1.0,"models":[]})", R"({"models":[],"schema_version":1})"},
      {R"({"schema_version":"1"})", R"({"models":[],"schema_version":1})"},
  };
  for (const auto& c : cases) {
    Store s;
    s.put(c.stored);
    auto doc = get_custom_models(s.root);
    ASSERT_TRUE(doc) << c.stored;
    EXPECT_EQ(doc->dump(), c.replied) << c.stored;
    EXPECT_EQ(json::parse(s.text()).dump(), c.replied) << c.stored;
    EXPECT_FALSE(fs::exists(s.file.parent_path() / "custom_models.json.tmp"));
  }
  Store current;
  current.put(R"({"schema_version":1,"models":[{"b":1,"a":2}]})");
  ASSERT_TRUE(get_custom_models(current.root));
  EXPECT_EQ(current.text(), R"({"schema_version":1,"models":[{"b":1,"a":2}]})");  // current: not rewritten
}

TEST(CustomModels, ARootOfAnotherShapeIsAnErrorAndTheFileStays) {
  for (const char* stored : {"[1,2]", "\"text\"", "42", "true"}) {
    Store s;
    s.put(stored);
    auto got = get_custom_models(s.root);
    ASSERT_FALSE(got) << stored;
    EXPECT_EQ(got.error(), "我的模型数据格式无效：根节点不是 JSON 对象");
    auto saved = save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "读取我的模型数据失败：根节点不是 JSON 对象");
    EXPECT_EQ(s.text(), stored);
  }
  Store broken;
  broken.put("{\"models\": [");
  EXPECT_EQ(get_custom_models(broken.root).error().rfind("我的模型数据格式无效：", 0), 0u);
  EXPECT_EQ(save_custom_model(broken.root, json{{"id", "m"}, {"name", "M"}}).error().rfind("读取我的模型数据失败：", 0), 0u);
}

TEST(CustomModels, SaveChecksNameThenIdAndReplacesTheFirstMatch) {
  Store s;
  EXPECT_EQ(save_custom_model(s.root, json{{"id", ""}, {"name", "  "}}).error(), "请填写模型名称");
  EXPECT_EQ(save_custom_model(s.root, json{{"id", " "}, {"name", "n"}}).error(), "模型 ID 无效");
  EXPECT_EQ(save_custom_model(s.root, json("m1")).error(), "请填写模型名称");
  EXPECT_FALSE(fs::exists(s.file));

  s.put(R"({"schema_version":1,"models":[{"id":"m1","v":1},"x",{"id":"m1","v":2},{"id":"m2 ","v":3}]})");
  auto doc = save_custom_model(s.root, json{{"name", "N"}, {"id", " m1 "}, {"v", 9}});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["models"][0]["v"], 9);
  EXPECT_EQ((*doc)["models"][0]["id"], " m1 ");  // stored as received
  EXPECT_EQ((*doc)["models"][2]["v"], 2);
  doc = save_custom_model(s.root, json{{"name", "N"}, {"id", "m2"}});
  EXPECT_EQ((*doc)["models"].size(), 5u);  // "m2 " is not "m2"
  EXPECT_EQ(json::parse(s.text()), *doc);
  EXPECT_EQ(s.text().find("\n  \"models\": ["), 1u);  // pretty, sorted keys
}

TEST(CustomModels, SaveIntoANullDocumentHasNoModelsArray) {
  Store null_root;
  null_root.put("null");
  EXPECT_EQ(save_custom_model(null_root.root, json{{"id", "m"}, {"name", "M"}}).error(), "我的模型数据缺少 models 数组");
  EXPECT_EQ(null_root.text(), "null");
  Store s;
  s.put(R"({"models":5})");
  EXPECT_EQ(save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}}).error(), "我的模型数据缺少 models 数组");
  EXPECT_EQ(s.text(), R"({"models":5})");
}

TEST(CustomModels, ReplaceDropsOtherMembers) {
  Store s;
  s.put(R"({"schema_version":1,"models":[1],"extra":true})");
  ASSERT_TRUE(replace_custom_models(s.root, json::array()));
  EXPECT_EQ(s.text(), "{\n  \"models\": [],\n  \"schema_version\": 1\n}");
}

// What a save stores it must be able to read again: a value that would nest the document deeper
// than the reader's bound is refused before anything is written.
TEST(CustomModels, EntriesTooDeepToReadBackAreRefusedAndTheFileStaysUsable) {
  // An entry `levels` deep: the object and a member nested below it.
  auto entry = [](std::string id, std::size_t levels) {
    json inner = json::array();
    for (std::size_t i = 2; i < levels; ++i) inner = json::array({std::move(inner)});
    return json{{"id", std::move(id)}, {"name", "N"}, {"x", std::move(inner)}};
  };
  ASSERT_EQ(json_nesting_depth(entry("a", 127)), 127u);
  Store s;
  ASSERT_TRUE(save_custom_model(s.root, entry("a", 126)));  // stored 128 deep: the bound itself
  const std::string before = s.text();
  const std::string refused = "保存我的模型数据失败：nesting deeper than 128 levels";
  EXPECT_EQ(save_custom_model(s.root, entry("b", 127)).error(), refused);
  EXPECT_EQ(save_custom_model(s.root, entry("a", 127)).error(), refused);
  EXPECT_EQ(replace_custom_models(s.root, json::array({entry("a", 127)})).error(), refused);
  EXPECT_EQ(s.text(), before);
  EXPECT_FALSE(fs::exists(s.file.parent_path() / "custom_models.json.tmp"));
  // Reads and later saves go on as before.
  auto read = get_custom_models(s.root);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["models"], json::array({entry("a", 126)}));
  ASSERT_TRUE(save_custom_model(s.root, entry("c", 3)));
  EXPECT_EQ(get_custom_models(s.root)->at("models").size(), 2u);
}

TEST(CustomModels, WriteFailuresLeaveTheOldFile) {
  Store s;
  s.put(R"({"schema_version":1,"models":[]})");
  test::FailingFileOps ops;
  ops.fail = [](std::string_view op, const fs::path&, const fs::path&) {
    return op == "write" ? test::io_error() : std::error_code();
  };
  EXPECT_EQ(replace_custom_models(s.root, json::array({1}), ops).error().find("Input/output error"), 0u);
  EXPECT_EQ(save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}}, ops).error().rfind("写入我的模型数据失败：", 0), 0u);

  // Both moves fail: the error of the second, the new content stays in the temporary file.
  ops.fail = [](std::string_view op, const fs::path&, const fs::path&) {
    return op == "rename" ? test::io_error() : std::error_code();
  };
  auto saved = save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}}, ops);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("保存我的模型数据失败：", 0), 0u);
  EXPECT_TRUE(fs::exists(s.file.parent_path() / "custom_models.json.tmp"));

  // Only the first move fails: the fallback deletes the target and moves again.
  int renames = 0;
  ops.fail = [&](std::string_view op, const fs::path&, const fs::path&) {
    return op == "rename" && renames++ == 0 ? test::io_error() : std::error_code();
  };
  ASSERT_TRUE(save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}}, ops));
  EXPECT_EQ(json::parse(s.text())["models"][0]["id"], "m");
}

TEST(CustomModels, AnEditBuiltOnAnOlderListIsRefusedAndWritesNothing) {
  Store s;
  // The first edit of a store without a file is built on the empty list a reader was given.
  json none = json::array();
  ASSERT_TRUE(save_custom_model(s.root, json{{"id", "m1"}, {"name", "M1"}}, {&none}));
  ASSERT_TRUE(save_custom_model(s.root, json{{"id", "m2"}, {"name", "M2"}}));
  json read = (*get_custom_models(s.root))["models"];

  // Meanwhile another writer adds m3 and deletes m2.
  ASSERT_TRUE(save_custom_model(s.root, json{{"id", "m3"}, {"name", "M3"}}));
  json now = (*get_custom_models(s.root))["models"];
  now.erase(1);
  ASSERT_TRUE(replace_custom_models(s.root, now));
  const std::string stored = s.text();

  // Deleting m1 from the old list would drop m3; saving m2 from it would bring m2 back.
  json without_m1 = json::array({read[1]});
  EXPECT_EQ(replace_custom_models(s.root, without_m1, {&read}).error(), kStaleCustomModelsText);
  EXPECT_EQ(save_custom_model(s.root, json{{"id", "m2"}, {"name", "M2 renamed"}}, {&read}).error(),
            kStaleCustomModelsText);
  EXPECT_EQ(s.text(), stored);

  // Built again on what is stored now, the edit goes through.
  json fresh = (*get_custom_models(s.root))["models"];
  json kept = json::array({fresh[1]});
  ASSERT_TRUE(replace_custom_models(s.root, kept, {&fresh}));
  EXPECT_EQ((*get_custom_models(s.root))["models"], json::array({json{{"id", "m3"}, {"name", "M3"}}}));
}

TEST(CustomModels, TheBasisIsComparedAsJsonValues) {
  struct Case {
    const char* stored;
    const char* basis;
    bool accepted;
  } cases[] = {
      {R"({"schema_version":1,"models":[{"id":"a","name":"A","size_bytes":5.0,"z":[1,{"b":2,"a":1}]}]})",
       R"([{"z":[1,{"a":1,"b":2}],"size_bytes":5,"name":"A","id":"a"}])", true},
      {R"({"schema_version":1,"models":[{"id":"a","name":"A"}]})", R"([{"id":"a","name":"A "}])", false},
      {R"({"schema_version":1,"models":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})",
       R"([{"id":"b","name":"B"},{"id":"a","name":"A"}])", false},
      {R"({"schema_version":1,"models":[]})", "[]", true},
      // A reader is given an empty list for a document without one.
      {R"({"schema_version":1,"other":true})", "[]", true},
      {R"({"schema_version":1,"models":[{"id":"a","name":"A"}]})", "[]", false},
  };
  for (const auto& c : cases) {
    Store s;
    s.put(c.stored);
    json basis = json::parse(c.basis);
    auto replaced = replace_custom_models(s.root, json::array({json{{"id", "n"}, {"name", "N"}}}), {&basis});
    EXPECT_EQ(replaced.has_value(), c.accepted) << c.stored << " / " << c.basis;
    if (!c.accepted) {
      EXPECT_EQ(replaced.error(), kStaleCustomModelsText);
      EXPECT_EQ(s.text(), c.stored);
    }
  }
}

TEST(CustomModels, TemporariesOfFailedWritesAreSwept) {
  Store s;
  s.put(R"({"schema_version":1,"models":[]})");
  const fs::path tmp = s.file.parent_path() / "custom_models.json.tmp";
  // A full disk: the write stops part-way and leaves a piece of the document.
  test::FailingFileOps full;
  full.fail = [](std::string_view op, const fs::path& path, const fs::path&) {
    if (op != "write") return std::error_code();
    test::write_file(path, "{\n  \"models\": [");
    return std::error_code(ENOSPC, std::system_category());
  };
  auto saved = save_custom_model(s.root, json{{"id", "m"}, {"name", "M"}}, full);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("写入我的模型数据失败：", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(replace_custom_models(s.root, json::array(), full));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(s.text(), R"({"schema_version":1,"models":[]})");

  // A write that was cut off (the process ended) leaves its temporary; the next call sweeps it.
  test::write_file(tmp, "{\"mod");
  ASSERT_TRUE(get_custom_models(s.root));
  EXPECT_FALSE(fs::exists(tmp));

  // Without the document the temporary may be the only copy of the last write: it stays.
  fs::remove(s.file);
  test::write_file(tmp, R"({"schema_version":1,"models":[{"id":"m","name":"M"}]})");
  ASSERT_TRUE(get_custom_models(s.root));
  EXPECT_TRUE(fs::exists(tmp));
}

TEST(CustomModels, WritersOfSeveralProcessesNeverLoseEachOthersEntries) {
  // Each writer opens its own lock, as separate processes do; without the lock they would share
  // one temporary name and overwrite each other's read-modify-write.
  test::TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto id = "m" + std::to_string(i) + "-" + std::to_string(j);
        auto saved = save_custom_model(dir.path().string(), json{{"id", id}, {"name", id}});
        EXPECT_TRUE(saved) << saved.error();
      }
    });
  }
  for (auto& w : writers) w.join();
  auto doc = get_custom_models(dir.path().string());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["models"].size(), 40u);
  EXPECT_FALSE(fs::exists(dir / ".custom_models.lock"));
}

TEST(CustomModels, DeletesBuiltOnTheReadListNeverDropEntriesAddedMeanwhile) {
  // One writer adds entries one at a time (as `kembry invoke save_custom_model` does) while
  // another deletes its own entries by rewriting the list it read, reading again when refused.
  test::TempDir dir;
  const std::string root = dir.path().string();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(save_custom_model(root, json{{"id", "old" + std::to_string(i)}, {"name", "o"}}));
  std::thread adder([&] {
    for (int i = 0; i < 10; ++i) {
      auto saved = save_custom_model(root, json{{"id", "new" + std::to_string(i)}, {"name", "n"}});
      EXPECT_TRUE(saved) << saved.error();
    }
  });
  std::thread deleter([&] {
    for (int i = 0; i < 10; ++i) {
      const std::string gone = "old" + std::to_string(i);
      for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 1000);
        auto doc = get_custom_models(root);
        ASSERT_TRUE(doc) << doc.error();
        json read = (*doc)["models"];
        json rest = json::array();
        for (const auto& m : read) {
          if (m["id"] != gone) rest.push_back(m);
        }
        auto replaced = replace_custom_models(root, rest, {&read});
        if (replaced) break;
        ASSERT_EQ(replaced.error(), kStaleCustomModelsText);
      }
    }
  });
  adder.join();
  deleter.join();
  auto doc = get_custom_models(root);
  ASSERT_TRUE(doc) << doc.error();
  std::vector<std::string> ids;
  for (const auto& m : (*doc)["models"]) ids.push_back(m["id"]);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("new" + std::to_string(i));
  EXPECT_EQ(ids, expected);
}
