// `kembry invoke` as a whole process: what scripts and checks see.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry;

namespace {

platform::ProcessResult invoke(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = platform::run_process({.program = KEMBRY_BINARY, .args = std::move(args), .env_set = std::move(env),
                                  .env_unset = {"KEMBRY_ENDPOINTS_FILE"}, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << r.error();
  return r.value_or(platform::ProcessResult{});
}

}  // namespace

TEST(Invoke, ArgumentRefusalIsTheExactTextWithStatusOne) {
  auto r = invoke({"invoke", "ensure_storage_directory", "{}"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stdout_text,
            "{\"err\":\"invalid args `path` for command `ensure_storage_directory`: command ensure_storage_directory "
            "missing required key path\"}\n");
}

TEST(Invoke, UnknownCommandAndUsage) {
  auto unknown = invoke({"invoke", "get_everything"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_EQ(unknown.stdout_text, "{\"err\":\"unknown command `get_everything`\"}\n");
  EXPECT_EQ(invoke({"invoke"}).status.code, 2);
  EXPECT_EQ(invoke({"invoke", "get_auto_start", "{not json"}).status.code, 2);
}

TEST(Invoke, CachedTransformersEnvironmentsInDeclaredKeyOrder) {
  auto r = invoke({"invoke", "get_cached_transformers_environments", R"({"environmentsRoot":"/tmp/x"})"});
  EXPECT_EQ(r.status.code, 0);
  auto expected = [](const char* id, const char* name, const char* source) {
    return fmt::format(
        "{{\"id\":\"{0}\",\"name\":\"{1}\",\"kind\":\"{0}\",\"installed\":false,\"path\":\"/tmp/x/transformers/"
        "instances/{0}\",\"python\":\"\",\"transformers_version\":\"\",\"torch_version\":\"\",\"cuda_available\":"
        "false,\"source\":\"{2}\",\"detail\":\"尚未安装\",\"latest_version\":\"\",\"update_available\":false,"
        "\"installed_revision\":\"\"}}",
        id, name, source);
  };
  EXPECT_EQ(r.stdout_text, "{\"ok\":[" + expected("stable", "Transformers Stable", "pypi") + "," +
                               expected("development", "Transformers Development", "git") + "]}\n");
}

TEST(Invoke, EndpointsFileIsCheckedAtStart) {
  test::TempDir dir;
  test::write_file(dir / "e.json", R"({"no_such_origin":"https://x"})");
  auto r = invoke({"invoke", "get_auto_start"}, {{"KEMBRY_ENDPOINTS_FILE", (dir / "e.json").string()}});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.stderr_text.find("no_such_origin"), std::string::npos);
  EXPECT_NE(r.stderr_text.find("e.json"), std::string::npos);
}

TEST(Invoke, PickersUseZenityWithADisplayAndSayWhyWithoutOne) {
  test::TempDir dir;
  auto none = invoke({"invoke", "select_folder"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(none.stdout_text,
            "{\"err\":\"无法打开文件夹选择窗口：没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 均未设置）\"}\n");

  // A display and a zenity that answers, as the headless shell would use it.
  test::write_file(dir / "bin/zenity", "#!/bin/sh\necho /data/models\n");
  std::filesystem::permissions(dir / "bin/zenity", std::filesystem::perms::owner_all);
  std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  auto chosen = invoke({"invoke", "select_folder"}, {{"DISPLAY", ":99"}, {"PATH", path}});
  EXPECT_EQ(chosen.status.code, 0);
  EXPECT_EQ(chosen.stdout_text, "{\"ok\":\"/data/models\"}\n");

  // A picker that fails: its cause once, after one prefix, without a trailing newline.
  test::write_file(dir / "bin/zenity", "#!/bin/sh\necho 'cannot open display' >&2\nexit 5\n");
  auto failed = invoke({"invoke", "select_folder"}, {{"DISPLAY", ":99"}, {"PATH", path}});
  EXPECT_EQ(failed.stdout_text, "{\"err\":\"无法打开文件夹选择窗口：zenity exit code: 5：cannot open display\"}\n");
}

// Documents of about 200 KB nested 100,000 levels, as a broken or hostile download or file could
// leave them: each reading command answers its own refusal and the process ends normally.
TEST(Invoke, DeeplyNestedStoredDocumentsAreRefusedNotFatal) {
  test::TempDir dir;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string models = (dir / "ModelHub").string(), envs = (dir / "Environments").string();
  const std::string at = "nesting deeper than 128 levels at line 1 column ";
  test::write_file(dir / "ModelHub/library.json", R"({"schema_version":1,"models":)" + deep + "}");
  test::write_file(dir / "ModelHub/library.meta.json", deep);
  test::write_file(dir / "ModelHub/custom_models.json", R"({"models":[{"id":"a","x":)" + deep + "}]}");
  test::write_file(dir / "Environments/environment-library-cache.json", R"({"environments":[],"x":)" + deep + "}");
  for (const char* env : {"llama.cpp", "mine"}) {
    test::write_file(dir / "Environments" / env / "environment.json",
                     R"({"engine":"llama.cpp","environment_id":"mine","x":)" + deep + "}");
    test::write_file(dir / "Environments" / env / "runtime/llama-server", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "Environments" / env / "runtime/llama-server", std::filesystem::perms::owner_all);
  }
  struct Case {
    std::string command;
    json args;
    std::string refusal;
  };
  const Case cases[] = {
      {"get_model_library", {{"modelRoot", models}}, "本地模型库 JSON 无效：" + at + "157"},
      {"get_model_library_meta", {{"modelRoot", models}}, "模型库同步信息无效：" + at + "129"},
      {"get_custom_models", {{"modelRoot", models}}, "我的模型数据格式无效：" + at + "151"},
      {"get_cached_environment_library", {{"environmentsRoot", envs}}, "本地环境库缓存格式无效：" + at + "151"},
  };
  for (const auto& c : cases) {
    auto r = invoke({"invoke", c.command, c.args.dump()});
    EXPECT_EQ(r.status.code, 1) << c.command << r.stderr_text;
    EXPECT_EQ(r.stdout_text, (json{{"err", c.refusal}}.dump() + "\n")) << c.command;
  }
  // An environment whose manifest cannot be read counts as one without a manifest; the
  // custom one is left out, as any folder with an unreadable manifest.
  for (const char* command : {"get_llama_cpp_installations", "get_all_llama_cpp_installations"}) {
    auto r = invoke({"invoke", command, json{{"environmentsRoot", envs}}.dump()});
    EXPECT_EQ(r.status.code, 0) << command << r.stderr_text;
    auto reply = json::parse(r.stdout_text);
    ASSERT_EQ(reply["ok"].size(), 1u) << r.stdout_text;
    EXPECT_EQ(reply["ok"][0]["id"], "llama.cpp");
    EXPECT_EQ(reply["ok"][0]["variant"], "未知构建");
  }

  // Arguments are read with the same bounds (20 KB nested 10,000 levels); nothing is written.
  const std::string deep_models = std::string(10000, '[') + std::string(10000, ']');
  auto deep_args =
      invoke({"invoke", "replace_custom_models", R"({"modelRoot":")" + models + R"(","models":)" + deep_models + "}"});
  EXPECT_EQ(deep_args.status.code, 2);
  EXPECT_EQ(deep_args.stderr_text.rfind("kembry invoke: arguments are not JSON: " + at, 0), 0u) << deep_args.stderr_text;
  auto huge = invoke({"invoke", "get_custom_models", R"({"modelRoot":1e309})"});
  EXPECT_EQ(huge.status.code, 2);
  EXPECT_NE(huge.stderr_text.find("number overflow parsing '1e309'"), std::string::npos) << huge.stderr_text;
  EXPECT_EQ(test::read_file(dir / "ModelHub/custom_models.json").size(), 28u + deep.size());
}

// A token of 100 KB the reader stops in, or nesting far past the bound, on every road outside text
// comes in: each answers with its own text, quoting a short end of the token, and the process
// ends normally.
TEST(Invoke, LongBadTokensAndDeepValuesOnEveryRoute) {
  test::TempDir dir;
  test::FakeServer fake;
  test::write_file(dir / "endpoints.json", json{{"model_library_url", fake.url("/library.json")},
                                                {"environment_library_url", fake.url("/environments.json")},
                                                {"extra_ca_file", fake.ca_file().string()}}
                                               .dump());
  const std::string models = (dir / "ModelHub").string(), envs = (dir / "Environments").string();
  auto run = [&](const std::string& command, const std::string& args) {
    auto r = platform::run_process({.program = KEMBRY_BINARY, .args = {"invoke", command, args},
                                    .env_set = {{"KEMBRY_ENDPOINTS_FILE", (dir / "endpoints.json").string()}},
                                    .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error();
    return r.value_or(platform::ProcessResult{});
  };
  // The reply's error text: the route's prefix, the reader's description, its position.
  auto expect_refusal = [](const platform::ProcessResult& r, const std::string& prefix, const test::HostileJsonValue& v) {
    EXPECT_EQ(r.status.code, 1) << r.stderr_text;
    ASSERT_TRUE(r.stdout_text.ends_with("\n")) << r.stdout_text.substr(0, 300);
    auto err = json::parse(r.stdout_text).value("err", "");
    // Replies are JSON: a byte that is not UTF-8 arrives replaced.
    EXPECT_TRUE(test::is_short_refusal(err, prefix + text::lossy_utf8(v.description))) << err.substr(0, 400);
  };
  for (const auto& v : test::hostile_json_values(100000)) {
    SCOPED_TRACE(v.name);
    auto args = run("get_custom_models", R"({"modelRoot":)" + v.text + "}");
    EXPECT_EQ(args.status.code, 2);
    ASSERT_TRUE(args.stderr_text.ends_with("\n"));
    EXPECT_TRUE(test::is_short_refusal(args.stderr_text.substr(0, args.stderr_text.size() - 1),
                                       "kembry invoke: arguments are not JSON: " + text::lossy_utf8(v.description)))
        << args.stderr_text.substr(0, 400);

    test::write_file(dir / "ModelHub/custom_models.json", R"({"models":[{"id":"a","x":)" + v.text + "}]}");
    expect_refusal(run("get_custom_models", json{{"modelRoot", models}}.dump()), "我的模型数据格式无效：", v);
    test::write_file(dir / "ModelHub/library.json", R"({"schema_version":1,"models":)" + v.text + "}");
    expect_refusal(run("get_model_library", json{{"modelRoot", models}}.dump()), "本地模型库 JSON 无效：", v);

    fake.route("/library.json", test::Response::json(R"({"schema_version":1,"models":)" + v.text + "}"));
    expect_refusal(run("sync_model_library", json{{"modelRoot", models}}.dump()), "服务器 JSON 格式错误：", v);
    fake.route("/environments.json", test::Response::json(R"({"environments":)" + v.text + "}"));
    expect_refusal(run("sync_environment_library", json{{"environmentsRoot", envs}}.dump()), "解析环境库失败：", v);
  }
}

// A save answered ok must leave a list that reads back: an entry that would nest the stored
// document past the reader's bound is refused, and the list stays readable and savable.
TEST(Invoke, ASaveTooDeepToReadBackIsRefused) {
  test::TempDir dir;
  const std::string models = (dir / "ModelHub").string();
  // An entry 127 levels deep; the arguments around it are 128 deep, within the bound.
  std::string entry = R"({"id":"deep","name":"D","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  auto refused = invoke({"invoke", "save_custom_model", R"({"modelRoot":)" + json(models).dump() + R"(,"model":)" + entry + "}"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.stdout_text, R"({"err":"保存我的模型数据失败：nesting deeper than 128 levels"})" "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "ModelHub/custom_models.json"));

  auto saved = invoke({"invoke", "save_custom_model",
                       json{{"modelRoot", models}, {"model", {{"id", "m"}, {"name", "M"}}}}.dump()});
  EXPECT_EQ(saved.status.code, 0) << saved.stdout_text;
  auto read = invoke({"invoke", "get_custom_models", json{{"modelRoot", models}}.dump()});
  EXPECT_EQ(read.status.code, 0) << read.stdout_text;
  EXPECT_EQ(read.stdout_text, R"({"ok":{"models":[{"id":"m","name":"M"}],"schema_version":1}})" "\n");
}
