#include "runtime/run_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/support/proc.hpp"

#include "tests/support/temp_dir.hpp"

using namespace kembry;
using namespace std::chrono_literals;

namespace {

runtime::RunningModel record_for(platform::ChildProcess child) {
  return runtime::RunningModel{std::move(child), "llama.cpp", "M", "Q4", "http://127.0.0.1:8080", "/tmp/x.log", {}};
}

bool alive(pid_t pid) { return kembry::test::process_running(pid); }

}  // namespace

TEST(StopRunningModel, EmptySlotSucceeds) {
  runtime::RunState state;
  EXPECT_TRUE(runtime::stop_running_model(state));
}

TEST(StopRunningModel, KillsTheServersWholeGroupAndEmptiesTheSlot) {
  test::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  auto child = platform::ChildProcess::spawn(
      {.program = "sh", .args = {"-c", "sleep 600 & echo $! > " + pidfile.string() + "; wait"},
       .output = platform::OutputMode::discard});
  ASSERT_TRUE(child);
  pid_t leader = child->pid();
  for (int i = 0; i < 200 && test::read_file(pidfile).empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t grandchild = std::stoi(test::read_file(pidfile));
  ASSERT_TRUE(alive(grandchild));

  runtime::RunState state;
  state.slot = record_for(std::move(*child));
  ASSERT_TRUE(runtime::stop_running_model(state));
  EXPECT_FALSE(state.slot.has_value());
  EXPECT_NE(::kill(leader, 0), 0);  // reaped, not left a zombie
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(StopRunningModel, ServerThatAlreadyEndedIsSuccess) {
  auto child = platform::ChildProcess::spawn({.program = "true", .output = platform::OutputMode::discard});
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(50ms);
  runtime::RunState state;
  state.slot = record_for(std::move(*child));
  EXPECT_TRUE(runtime::stop_running_model(state));
  EXPECT_FALSE(state.slot.has_value());
}
