#include <gtest/gtest.h>

#include <csignal>

#include "pyenv/hidden_command.hpp"
#include "tests/support/recording.hpp"

using namespace kembry;

namespace {

platform::ProcessSpec sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

TEST(RunHiddenCommand, FailureTextsCarryLabelStatusAndTails) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Only standard error: its last 3500 characters, nothing for the empty stdout.
      {"head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1", "步骤失败（exit code: 1）：" + repeat("e", 3500)},
      // The last 1800 of stdout directly followed by the whole of a short stderr.
      {"head -c 1000 /dev/zero | tr '\\0' a; head -c 2000 /dev/zero | tr '\\0' o; head -c 100 /dev/zero | tr '\\0' e >&2; "
       "exit 2",
       "步骤失败（exit code: 2）：" + repeat("o", 1800) + repeat("e", 100)},
      // Characters, not bytes, count; an invalid byte becomes U+FFFD.
      {"i=0; while [ $i -lt 2000 ]; do printf '中'; i=$((i+1)); done; printf '\\377'; exit 3",
       "步骤失败（exit code: 3）：" + repeat("中", 1799) + "\xEF\xBF\xBD"},
      {"kill -SEGV $$", "步骤失败（signal: 11 (SIGSEGV)）："},
  };
  for (const auto& c : cases) {
    auto r = pyenv::run_hidden_command(sh(c.script), "步骤");
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), c.expected) << c.script;
  }
}

TEST(RunHiddenCommand, SuccessDropsOutputAndNothingBlocks) {
  // A MiB on each pipe: both are drained together. `cat` ends at once on the null stdin.
  EXPECT_TRUE(pyenv::run_hidden_command(sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"), "x"));
  EXPECT_TRUE(pyenv::run_hidden_command({.program = "cat"}, "x"));
}

TEST(RunHiddenCommand, OnlyAProgramThatCannotStartIsAStartFailure) {
  struct Case {
    platform::ProcessSpec command;
    std::string expected;
  };
  auto flood = sh("yes");
  flood.max_output_bytes = 1000;
  const std::vector<Case> cases = {
      {{.program = "kembry-no-such-tool"},
       "解压 Kembry 专用 Python 完整运行时启动失败：No such file or directory (os error 2)"},
      // It started, ran and was ended for its output.
      {flood, "解压 Kembry 专用 Python 完整运行时失败：程序输出超过 1000 字节的上限，已结束（signal: 9 (SIGKILL)）"},
  };
  for (const auto& c : cases) {
    auto r = pyenv::run_hidden_command(c.command, "解压 Kembry 专用 Python 完整运行时");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(RunHiddenCommand, ExitStatusTextForms) {
  EXPECT_EQ(pyenv::hidden_command_failure_text("L", {.code = static_cast<int>(0xC0000005u)}, "", ""),
            "L失败（exit code: 0xc0000005）：");
  EXPECT_EQ(pyenv::hidden_command_failure_text("L", {.code = 1}, "out", "err"), "L失败（exit code: 1）：outerr");
  EXPECT_EQ(pyenv::hidden_command_failure_text("L", {.code = -1, .signal = SIGKILL}, "", ""),
            "L失败（signal: 9 (SIGKILL)）：");
}

TEST(RunProbe, IsKilledAfterItsTimeOut) {
  auto r = pyenv::run_probe(sh("echo started; sleep 30"), std::chrono::milliseconds(200));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->stdout_text, "started\n");
}

TEST(InstallProgress, PayloadBytesAndDroppedFailures) {
  EXPECT_EQ(to_compact_json(pyenv::install_progress_json(0, "")), R"({"percent":0,"message":""})");
  EXPECT_EQ(to_compact_json(pyenv::install_progress_json(35, "正在安装")), R"({"percent":35,"message":"正在安装"})");

  test::RecordingEvents events;
  pyenv::emit_transformers_install_progress(&events, 100, "完成");
  auto got = events.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "transformers-install-progress");
  EXPECT_EQ(to_compact_json(got[0].second), R"({"percent":100,"message":"完成"})");

  struct Throwing final : core::EventSink {
    void emit(std::string_view, const ordered_json&) override { throw std::runtime_error("window gone"); }
  } throwing;
  pyenv::emit_transformers_install_progress(&throwing, 5, "x");  // must not throw
  pyenv::emit_transformers_install_progress(nullptr, 5, "x");
}
