// The system commands through `kembry invoke` on this machine, as a person checks them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/system/system_fixture.hpp"

using namespace kembry;

namespace {

// Puts the folder test::fake_smi_dir gives for `scenario` ahead of the inherited PATH, or of
// /usr/bin:/bin when PATH is unset, so the child finds that folder's programs first.
std::string path_with(const std::string& scenario) {
  const char* path = std::getenv("PATH");
  return test::fake_smi_dir(scenario).string() + ":" + (path ? path : "/usr/bin:/bin");
}

// Runs the program and returns its standard output parsed as JSON; KEMBRY_ENDPOINTS_FILE is
// removed so a value from the test's own environment cannot reach the child.
json invoke(const std::string& program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env) {
  auto r = platform::run_process({.program = program, .args = std::move(args), .env_set = std::move(env),
                                  .env_unset = {"KEMBRY_ENDPOINTS_FILE"}, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << r.error();
  // A failed start marks the test failed and returns null; a non-zero exit also fails the test but
  // its output is still parsed.
  if (!r) return nullptr;
  EXPECT_TRUE(r->status.success()) << r->stdout_text << r->stderr_text;
  return json::parse(r->stdout_text);
}

}  // namespace

TEST(SystemCli, HardwareInfoOfThisMachine) {
  auto out = invoke(KEMBRY_BINARY, {"invoke", "get_hardware_info"}, {{"PATH", path_with("no-gpu")}});
  const auto& info = out["ok"];
  EXPECT_GT(info["cpu_threads"].get<int>(), 0);
  EXPECT_GT(info["cpu_cores"].get<int>(), 0);
  EXPECT_GT(info["ram_total_gb"].get<double>(), 0.0);
  EXPECT_FALSE(info["disks"].empty());
  EXPECT_EQ(info["gpus"], json::array());
  EXPECT_FALSE(info["os_name"].get<std::string>().empty());

  auto two = invoke(KEMBRY_BINARY, {"invoke", "get_hardware_info"}, {{"PATH", path_with("two-gpus")}});
  ASSERT_EQ(two["ok"]["gpus"].size(), 1u);
  EXPECT_EQ(two["ok"]["gpus"][0]["name"], "NVIDIA RTX A6000");
}

TEST(SystemCli, AutostartRoundTripFromAnAwkwardInstallPath) {
  test::TempDir dir;
  // The folder name holds a space, double quotes, a $ variable, non-ASCII text, a backslash and
  // backticks, each of which the Exec line must carry through.
  auto exe = dir / "Program Files \"x\" $PATH 模型 \\ `y`" / "kembry";
  std::filesystem::create_directories(exe.parent_path());
  // The binary is copied there so the Exec line it writes names this awkward path.
  std::filesystem::copy_file(KEMBRY_BINARY, exe);
  // XDG_CONFIG_HOME sends the autostart entry into the temporary folder instead of the real
  // configuration.
  std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", (dir / "cfg").string()}};
  EXPECT_EQ(invoke(exe.string(), {"invoke", "get_auto_start"}, env)["ok"], false);
  EXPECT_EQ(invoke(exe.string(), {"invoke", "set_auto_start", R"({"enabled":true})"}, env)["ok"], nullptr);
  EXPECT_EQ(invoke(exe.string(), {"invoke", "get_auto_start"}, env)["ok"], true);
  auto entry = test::read_file(dir / "cfg/autostart/kembry.desktop");
  auto exec_line = entry.substr(entry.find("\nExec=") + 1);
  exec_line = exec_line.substr(0, exec_line.find('\n'));
  // Inside the quoted path each '"', '$', '\' and '`' gains a leading backslash-pair, so '"x"'
  // becomes \\"x\\" and '\' becomes \\\\, while the space and 模型 pass unchanged.
  EXPECT_EQ(exec_line, fmt::format(R"(Exec="{}/Program Files \\"x\\" \\$PATH 模型 \\\\ \\`y\\`/kembry")",
                                   dir.path().string()));
  // set_auto_start replies with null on success in either direction.
  EXPECT_EQ(invoke(exe.string(), {"invoke", "set_auto_start", R"({"enabled":false})"}, env)["ok"], nullptr);
  EXPECT_EQ(invoke(exe.string(), {"invoke", "get_auto_start"}, env)["ok"], false);
}
