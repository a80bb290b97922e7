#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "pyenv/commands.hpp"
#include "pyenv/operation_lock.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<test::RecordingReply> call(std::string_view name, json args) {
  core::BodyRegistry bodies;
  pyenv::register_commands(bodies);
  core::Dispatcher d({}, std::move(bodies));
  auto reply = std::make_shared<test::RecordingReply>();
  EXPECT_TRUE(d.invoke(name, std::move(args), reply));
  EXPECT_TRUE(reply->wait());
  return reply;
}

void make_env(const fs::path& root, const std::string& id, const std::string* manifest) {
  auto instance = root / "transformers" / "instances" / id;
  test::write_file(instance / "venv" / "bin" / "python3.12", "");
  fs::create_symlink("python3.12", instance / "venv" / "bin" / "python");
  if (manifest) test::write_file(instance / "environment.json", *manifest);
}

}  // namespace

TEST(CachedTransformersEnvironments, ReadsFilesOnlyInFixedOrder) {
  test::TempDir dir;
  std::string complete = "\xEF\xBB\xBF{\"dependencies_complete\":true,\"transformers_version\":\"4.57.0\","
                         "\"torch_version\":7,\"revision\":\"abc\",\"cuda_available\":true}";
  std::string old_style = "{not json";
  make_env(dir.path(), "stable", &complete);
  make_env(dir.path(), "development", &old_style);
  auto reply = call("get_cached_transformers_environments", {{"environmentsRoot", dir.path().string()}});
  ASSERT_TRUE(reply->value);
  const auto& list = *reply->value;
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "installed", "path", "python",
                                            "transformers_version", "torch_version", "cuda_available", "source",
                                            "detail", "latest_version", "update_available", "installed_revision"}));
  EXPECT_EQ(list[0]["id"], "stable");
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["detail"], "已安装（本地清单）");
  EXPECT_EQ(list[0]["transformers_version"], "4.57.0");
  EXPECT_EQ(list[0]["torch_version"], "");  // not text
  EXPECT_EQ(list[0]["installed_revision"], "abc");
  EXPECT_EQ(list[0]["cuda_available"], true);
  EXPECT_EQ(list[0]["python"], (dir.path() / "transformers/instances/stable/venv/bin/python").string());
  EXPECT_EQ(list[1]["id"], "development");
  EXPECT_EQ(list[1]["name"], "Transformers Development");
  EXPECT_EQ(list[1]["source"], "git");
  EXPECT_EQ(list[1]["installed"], false);
  EXPECT_EQ(list[1]["detail"], "旧版环境缺少完整依赖清单，刷新后可修复");
}

TEST(CachedTransformersEnvironments, NothingInstalled) {
  auto reply = call("get_cached_transformers_environments", {{"environmentsRoot", "/nonexistent/x"}});
  ASSERT_TRUE(reply->value);
  for (const auto& e : *reply->value) {
    EXPECT_EQ(e["installed"], false);
    EXPECT_EQ(e["python"], "");
    EXPECT_EQ(e["detail"], "尚未安装");
    EXPECT_EQ(e["latest_version"], "");
    EXPECT_EQ(e["update_available"], false);
  }
}

TEST(DeleteTransformersEnvironment, OnlyTheTwoKnownIdsAndMissingIsFine) {
  test::TempDir dir;
  make_env(dir.path(), "stable", nullptr);
  test::write_file(dir / "outside.txt", "keep");
  for (auto id : {"../stable", "Stable", "stable/", "", "../../outside.txt"}) {
    auto r = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", id}});
    ASSERT_TRUE(r->error) << id;
    EXPECT_EQ(*r->error, "不允许删除未知的 Transformers 环境。");
  }
  EXPECT_TRUE(fs::exists(dir / "transformers/instances/stable/venv"));
  auto ok = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "stable"}});
  ASSERT_TRUE(ok->value);
  EXPECT_TRUE(ok->value->is_null());
  EXPECT_FALSE(fs::exists(dir / "transformers/instances/stable"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  auto again = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "development"}});
  EXPECT_TRUE(again->value && again->value->is_null());
}

TEST(DeleteTransformersEnvironment, RelativeRootAndBusyAreRefused) {
  test::TempDir dir;
  make_env(dir.path(), "stable", nullptr);
  auto relative = call("delete_transformers_environment", {{"environmentsRoot", ""}, {"environmentId", "stable"}});
  ASSERT_TRUE(relative->error);
  EXPECT_EQ(*relative->error, "环境目录必须是绝对路径。");
  {
    auto held = pyenv::begin_transformers_operation();
    ASSERT_TRUE(held);
    auto busy = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "stable"}});
    ASSERT_TRUE(busy->error);
    EXPECT_EQ(*busy->error, "另一个 Transformers 环境操作正在进行，请稍后再试。");
    EXPECT_TRUE(fs::exists(dir / "transformers/instances/stable/venv"));
  }
  auto ok = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string() + " "}, {"environmentId", "stable"}});
  ASSERT_TRUE(ok->value);
  EXPECT_FALSE(fs::exists(dir / "transformers/instances/stable"));
}

TEST(InstallTransformersEnvironment, UnknownIdCreatesNothing) {
  test::TempDir dir;
  for (auto id : {"Stable", "dev", "stable/../x"}) {
    auto r = call("install_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", id}});
    ASSERT_TRUE(r->error) << id;
    EXPECT_EQ(*r->error, "未知的 Transformers 环境版本。");
  }
  auto relative = call("install_transformers_environment", {{"environmentsRoot", "Environments"}, {"environmentId", "stable"}});
  ASSERT_TRUE(relative->error);
  EXPECT_EQ(*relative->error, "环境目录必须是绝对路径。");
  {
    auto held = pyenv::begin_transformers_operation();
    ASSERT_TRUE(held);
    auto busy = call("install_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "stable"}});
    ASSERT_TRUE(busy->error);
    EXPECT_EQ(*busy->error, "另一个 Transformers 环境操作正在进行，请稍后再试。");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DeleteTransformersEnvironment, AnOperationOfAnotherProcessRefusesIt) {
  test::TempDir dir;
  make_env(dir.path(), "stable", nullptr);
  {
    // Another process's operation on the same environments: only its lock file tells.
    auto other = platform::FileLock::acquire(dir / "transformers/.operation.lock", platform::LockWait::try_once);
    ASSERT_TRUE(other);
    auto busy = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "stable"}});
    ASSERT_TRUE(busy->error);
    EXPECT_EQ(*busy->error, "另一个 Transformers 环境操作正在进行，请稍后再试。");
    EXPECT_TRUE(fs::exists(dir / "transformers/instances/stable/venv"));
  }
  auto ok = call("delete_transformers_environment", {{"environmentsRoot", dir.path().string()}, {"environmentId", "stable"}});
  ASSERT_TRUE(ok->value);
}
