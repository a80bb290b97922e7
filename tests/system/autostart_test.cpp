// Start with the system through the XDG autostart entry.
#include "system/autostart.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;

namespace {

struct AutostartHome {
  test::TempDir dir;
  std::filesystem::path exe = dir / "opt/Kembry/kembry";
  system::SystemSources sources;
  AutostartHome() {
    sources.config_home = dir / "config";
    sources.executable_path = [this]() -> std::expected<std::filesystem::path, std::string> { return exe; };
  }
  std::filesystem::path entry() const { return dir / "config/autostart/kembry.desktop"; }
};

}  // namespace

TEST(Autostart, ExecArgumentEscaping) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/Kembry/kembry", R"("/opt/Kembry/kembry")"},
      {"/opt/My Apps/kembry", R"("/opt/My Apps/kembry")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`id`", R"("/a\\`id\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/a%u", R"("/a%%u")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
      {"/模型/kembry", R"("/模型/kembry")"},
  };
  for (const auto& c : cases) EXPECT_EQ(system::desktop_exec_argument(c.path), c.exec) << c.path;
}

TEST(Autostart, EnableDisableAndQuery) {
  AutostartHome h;
  EXPECT_EQ(system::get_auto_start(h.sources), false);
  EXPECT_TRUE(system::set_auto_start(h.sources, false)) << "disabling what was never enabled succeeds";
  ASSERT_TRUE(system::set_auto_start(h.sources, true));
  ASSERT_TRUE(system::set_auto_start(h.sources, true)) << "enabling twice";
  EXPECT_EQ(system::get_auto_start(h.sources), true);
  EXPECT_EQ(test::read_file(h.entry()),
            "[Desktop Entry]\nType=Application\nName=Kembry\nExec=\"" + h.exe.string() +
                "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // One entry, no temporary files left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.entry().parent_path()), {}), 1);
  ASSERT_TRUE(system::set_auto_start(h.sources, false));
  EXPECT_EQ(system::get_auto_start(h.sources), false);
  EXPECT_FALSE(std::filesystem::exists(h.entry()));
}

TEST(Autostart, Failures) {
  AutostartHome h;
  // An autostart folder that cannot be looked into (a symlink loop) is a query error, not "off".
  std::filesystem::create_directories(h.dir / "config");
  std::filesystem::create_symlink("autostart", h.dir / "config/autostart");
  auto q = system::get_auto_start(h.sources);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().starts_with("查询开机启动状态失败：")) << q.error();
  EXPECT_TRUE(q.error().ends_with("(os error 40)")) << q.error();
  auto on = system::set_auto_start(h.sources, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().starts_with("设置 Windows 开机启动失败：")) << on.error();
  auto off = system::set_auto_start(h.sources, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().starts_with("取消 Windows 开机启动失败：")) << off.error();

  h.sources.executable_path = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("No such file or directory (os error 2)");
  };
  EXPECT_EQ(system::set_auto_start(h.sources, true).error(), "获取 Kembry 程序路径失败：No such file or directory (os error 2)");
}

TEST(Autostart, ALauncherRunsExactlyThisExecutable) {
  // The desktop's own launcher (GLib's, through `gio launch`) must start the program at this
  // path, whatever characters it holds. ("%" is left out: GLib checks the program before it
  // collapses "%%", so it cannot start such a path at all.)
  AutostartHome h;
  h.exe = h.dir / "Kem bry \"q\" $HOME `id` \\x 模型/run me";
  test::make_executable(h.exe, fmt::format("#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '{}'\n", (h.dir / "ran").string()));
  ASSERT_TRUE(system::set_auto_start(h.sources, true));
  auto r = platform::run_process({.program = "gio", .args = {"launch", h.entry().string()},
                                  .env_set = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                                  .timeout = std::chrono::seconds(30),
                                  // the entry gio started may still run when gio ends: not killed with its group
                                  .group_outlives_leader = true});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status.success()) << r->stderr_text;
  // The launcher does not wait for the child; its one write is complete once the file has bytes.
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(h.dir / "ran").empty(); }))
      << "the launched entry never ran";
  EXPECT_EQ(test::read_file(h.dir / "ran"), h.exe.string() + "|0");
}
