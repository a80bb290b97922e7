// The system commands as the page calls them: through the dispatcher, by name.
#include "system/system_commands.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "tests/support/recording.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;
using test::kGiB;

namespace {

// Answers folder requests from a script, one answer per call.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;
  // Each pick_folder call takes the front answer, so a test scripts exactly one answer per
  // select_folder call it makes, in call order.
  std::deque<Answer> answers;
  // Every title the command passes is kept, so a test can check what the dialog was asked to show.
  std::vector<std::string> titles;
  Answer pick_folder(const std::string& title) override {
    titles.push_back(title);
    // The answer is copied out before pop_front destroys the front element.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // File picking always fails here, so only folder selection can be driven through this class.
  std::expected<platform::PickedFiles, std::string> pick_files(const platform::FilePickRequest&) override {
    return std::unexpected("not scripted");
  }
};

// Builds a dispatcher that knows only the system commands and keeps the profile cell as a member,
// so a test can look at what the commands stored in it.
struct Harness {
  system::HardwareProfileCell cell;
  std::unique_ptr<core::Dispatcher> dispatcher;
  explicit Harness(system::SystemSources sources, std::shared_ptr<platform::Dialogs> dialogs = nullptr) {
    core::BodyRegistry bodies;
    // The commands share one read-only copy of the sources through the shared pointer to const.
    system::register_system_commands(bodies, std::make_shared<const system::SystemSources>(std::move(sources)), cell);
    core::CommandContext ctx;
    // The dialogs may be null; select_folder then answers with an error instead of opening
    // anything.
    ctx.dialogs = std::move(dialogs);
    dispatcher = std::make_unique<core::Dispatcher>(std::move(ctx), std::move(bodies));
  }
  // EXPECT rather than ASSERT, so the reply is still returned for checks even when the name was
  // unknown or no reply arrived.
  std::shared_ptr<test::RecordingReply> call(std::string_view name, json args = json::object()) {
    auto reply = std::make_shared<test::RecordingReply>();
    EXPECT_TRUE(dispatcher->invoke(name, std::move(args), reply));
    EXPECT_TRUE(reply->wait());
    return reply;
  }
};

}  // namespace

TEST(SystemCommands, HardwareInfoAndProfileThroughTheDispatcher) {
  test::FakeVolumes volumes;
  volumes.spaces["/"] = {500 * kGiB, 100 * kGiB};
  // Only "/" is mounted, 500 GiB with 100 free, so the disk list has that single entry with an
  // empty name; the "two-gpus" reply yields one GPU, since its second line reports memory as not
  // available.
  Harness h(test::fixture_sources(test::fixture_tree("workstation"), volumes, "two-gpus"));
  auto r = h.call("get_hardware_info");
  ASSERT_TRUE(r->value) << r->error.value_or("");
  EXPECT_EQ((*r->value)["gpus"].size(), 1u);
  EXPECT_EQ((*r->value)["disks"].dump(), R"([{"name":"","mount_point":"/","total_gb":500.0,"available_gb":100.0}])");
  // Empty sources still give a profile because get_hardware_info already filled the cell; 49140
  // MiB / 1024 = 47.98828125 GiB is the first GPU's total memory.
  EXPECT_EQ(h.cell.build_hardware_profile({}).value().gpu_total_bytes,
            std::vector<std::uint64_t>{system::gib_to_bytes(49140.0 / 1024)});
}

TEST(SystemCommands, MonitorReplyKeys) {
  Harness h(test::fixture_sources(test::fixture_tree("workstation"), {}, "one-gpu"));
  auto r = h.call("get_system_monitor");
  ASSERT_TRUE(r->value) << r->error.value_or("");
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this checks the exact order of the keys in the reply,
  // not only that they are present.
  for (auto& [k, v] : r->value->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage_percent", "ram_used_gb", "ram_total_gb", "ram_usage_percent",
                                            "gpus", "ai_processes", "gpu_monitor_supported", "timestamp"}));
  EXPECT_EQ((*r->value)["gpus"][0]["power_w"], 35.5);
  // The one-gpu scenario reports 8192 MiB in use, which is 8192 / 1024 = 8.0 GiB.
  EXPECT_EQ((*r->value)["gpus"][0]["memory_used_gb"], 8.0);
}

// A machine whose /proc cannot be read is an error reply, not zeros, and leaves no profile.
TEST(SystemCommands, UnreadableMachineAnswersErrors) {
  test::TempDir empty;
  // An empty temporary root has no /proc at all.
  Harness h(test::fixture_sources(empty.path(), {}, "no-gpu"));
  auto hardware = h.call("get_hardware_info");
  ASSERT_FALSE(hardware->value) << hardware->value->dump();
  EXPECT_TRUE(hardware->error->starts_with("无法读取硬件信息：")) << *hardware->error;
  auto monitor = h.call("get_system_monitor");
  ASSERT_FALSE(monitor->value) << monitor->value->dump();
  EXPECT_TRUE(monitor->error->starts_with("无法读取系统监控信息：")) << *monitor->error;
  // The two failed calls stored nothing, so this readable tree is detected now and its 8 threads
  // become the profile.
  auto profile = h.cell.build_hardware_profile(test::fixture_sources(test::fixture_tree("workstation"), {}, "no-gpu"));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->cpu_threads, 8u);
}

TEST(SystemCommands, StorageAndAutostart) {
  test::TempDir dir;
  auto sources = test::fixture_sources(dir.path(), {}, "no-gpu");
  // The autostart state is written under the temporary directory, not under the real user's
  // configuration.
  sources.config_home = dir / "config";
  sources.executable_path = [] { return std::expected<std::filesystem::path, std::string>("/opt/kembry"); };
  Harness h(sources);
  auto root = (dir / "data").string();
  // The leading space is trimmed from rootPath before the folders are created under it.
  auto paths = h.call("ensure_data_directories", {{"rootPath", " " + root}});
  ASSERT_TRUE(paths->value) << paths->error.value_or("");
  EXPECT_EQ((*paths->value)["environments"], root + "/Environments");
  // The trailing space is trimmed as well; the reply is the created path.
  EXPECT_EQ(h.call("ensure_storage_directory", {{"path", root + "/x "}})->value, ordered_json(root + "/x"));
  // A relative path is refused before anything is created.
  EXPECT_EQ(h.call("ensure_storage_directory", {{"path", "x"}})->error, "请输入绝对路径，例如 /data/ModelHub");
  EXPECT_EQ(h.call("get_default_storage_paths")->error, "没有检测到可用的本地磁盘");  // no mounts at all

  // The round trip shows that set_auto_start persists the flag, answers null on success, and
  // get_auto_start reads it back.
  EXPECT_EQ(h.call("get_auto_start")->value, ordered_json(false));
  EXPECT_EQ(h.call("set_auto_start", {{"enabled", true}})->value, ordered_json(nullptr));
  EXPECT_EQ(h.call("get_auto_start")->value, ordered_json(true));
  EXPECT_EQ(h.call("set_auto_start", {{"enabled", false}})->value, ordered_json(nullptr));
  EXPECT_EQ(h.call("get_auto_start")->value, ordered_json(false));
}

TEST(SystemCommands, SelectFolder) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  // The three answers cover a chosen path with non-ASCII characters and a space, a cancel, and a
  // dialog that failed to start.
  dialogs->answers = {std::filesystem::path("/data/模型 Models"), std::nullopt,
                      std::unexpected(std::string("zenity 无法启动"))};
  Harness h(system::SystemSources{}, dialogs);
  EXPECT_EQ(h.call("select_folder")->value, ordered_json("/data/模型 Models"));
  EXPECT_EQ(h.call("select_folder")->value, ordered_json(nullptr));  // cancelled
  EXPECT_EQ(h.call("select_folder")->error, "无法打开文件夹选择窗口：zenity 无法启动");
  // Each of the three calls asked for a folder with an empty title.
  EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"", "", ""}));

  Harness no_dialogs(system::SystemSources{});
  // Without dialogs in the command context the error has the same prefix as a failed dialog.
  EXPECT_EQ(no_dialogs.call("select_folder")->error, "无法打开文件夹选择窗口：当前运行方式没有可用的对话框");
}
