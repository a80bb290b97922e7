/*
 * Exercises the run state directly with ordinary child processes: stopping, reporting, the start
 * reservation and the health wait. Records come from record_for, and unqueryable_record gives one
 * whose process object owns no child, so every exit query on it fails. The tests show the order a
 * start follows: StartTicket::reserve, then store, while a stop arriving before the store marks
 * the reservation cancelled and waits. Whichever path first sees a server's end, whether stop,
 * report, the next reserve or the health wait, must kill the group before reaping and empty the
 * slot.
 */
#include "runtime/run_state.hpp"
#include "runtime/health_wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/support/group_trace.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace kembry;
using namespace std::chrono_literals;

namespace {

// Spawns a process that outlives any test; each caller stops it or hands it to a record that is
// stopped.
platform::ChildProcess sleeper() {
  auto child = platform::ChildProcess::spawn({.program = "sleep", .args = {"600"}, .output = platform::OutputMode::discard});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// Takes ownership of the child; the alias is set so the report test can show it is left out.
runtime::RunningModel record_for(platform::ChildProcess child) {
  runtime::RunningModel record{.process = std::move(child),
                               .engine = "llama.cpp",
                               .model_name = "M",
                               .alias = "secret-alias",
                               .quantization_name = "Q4",
                               .url = "http://127.0.0.1:8080",
                               .log_path = "/tmp/x.log"};
  // Read from the process after the move, so the record's pid matches the owned child.
  record.pid = static_cast<std::uint32_t>(record.process.pid());
  return record;
}

// A record whose exit query fails: its process object no longer owns a child.
runtime::RunningModel unqueryable_record() {
  // The pid is saved first, because the child is moved away twice before it is needed.
  auto child = sleeper();
  auto pid = child.pid();
  platform::ChildProcess taken = std::move(child);
  // What the record receives is the moved-from object, which owns no child.
  auto record = record_for(std::move(child));
  // The saved pid is put back, so the record still names the real process.
  record.pid = static_cast<std::uint32_t>(pid);
  (void)taken.kill_group();
  (void)taken.wait();
  return record;
}

bool alive(pid_t pid) { return kembry::test::process_running(pid); }

}  // namespace

// Stopping an empty slot is a success every time, not an error.
TEST(StopRunningModel, NothingRunningSucceedsTwice) {
  runtime::RunState state;
  EXPECT_TRUE(runtime::stop_running_model(state));
  EXPECT_TRUE(runtime::stop_running_model(state));
  EXPECT_FALSE(state.slot);
}

// The shell starts a background sleeper, writes its pid and waits; the stop must end that
// grandchild too, not just the shell it owns.
TEST(StopRunningModel, KillsTheServersWholeGroupAndEmptiesTheSlot) {
  test::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  auto child = platform::ChildProcess::spawn(
      {.program = "sh", .args = {"-c", "sleep 600 & echo $! > " + pidfile.string() + "; wait"},
       .output = platform::OutputMode::discard});
  ASSERT_TRUE(child);
  pid_t leader = child->pid();
  // The shell writes the file on its own schedule, so the read waits until it is filled.
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(pidfile).empty(); })) << "the shell never started its child";
  pid_t grandchild = std::stoi(test::read_file(pidfile));
  ASSERT_TRUE(alive(grandchild));

  runtime::RunState state;
  state.slot = record_for(std::move(*child));
  ASSERT_TRUE(runtime::stop_running_model(state));
  EXPECT_FALSE(state.slot.has_value());
  // kill with signal 0 fails only when no process is left, and a zombie still counts, so a failure
  // proves the leader was reaped.
  EXPECT_NE(::kill(leader, 0), 0);  // reaped, not left a zombie
  EXPECT_TRUE(test::wait_until([&] { return !alive(grandchild); })) << "the server's child outlived the stop";
}

TEST(StopRunningModel, ServerThatAlreadyEndedIsSuccess) {
  auto child = platform::ChildProcess::spawn({.program = "true", .output = platform::OutputMode::discard});
  ASSERT_TRUE(child);
  // A failed query and a timeout both become an empty optional here, so the assertion only passes
  // once the process has ended.
  ASSERT_TRUE(child->wait_for(5s).value_or(std::nullopt));
  runtime::RunState state;
  state.slot = record_for(std::move(*child));
  EXPECT_TRUE(runtime::stop_running_model(state));
  EXPECT_FALSE(state.slot.has_value());
}

// The exit query fails with ECHILD, the stop reports it, and the record stays in the slot.
TEST(StopRunningModel, AFailedStopPutsTheRecordBack) {
  runtime::RunState state;
  state.slot = unqueryable_record();
  auto stopped = runtime::stop_running_model(state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "检查模型进程状态失败：No child processes (os error 10)");
  ASSERT_TRUE(state.slot) << "the record must stay reachable for a later stop and the exit hook";
  EXPECT_EQ(state.slot->model_name, "M");
}

// An empty slot reports JSON null; a filled one reports the record's fields in a fixed key order,
// without the alias.
TEST(GetRunningModel, ReportsInDeclaredOrderWithoutTheAlias) {
  runtime::RunState state;
  EXPECT_EQ(runtime::get_running_model(state), ordered_json(nullptr));
  auto child = sleeper();
  auto pid = child.pid();
  state.slot = record_for(std::move(child));
  auto info = runtime::get_running_model(state);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dump(), fmt::format("{{\"engine\":\"llama.cpp\",\"pid\":{},\"model_name\":\"M\",\"quantization_name\":"
                                      "\"Q4\",\"url\":\"http://127.0.0.1:8080\",\"log_path\":\"/tmp/x.log\","
                                      "\"running\":true}}",
                                      pid));
  EXPECT_TRUE(runtime::stop_running_model(state));
}

TEST(GetRunningModel, AnEndedServerIsDroppedAndAFailedQueryKeepsTheRecord) {
  runtime::RunState state;
  auto child = sleeper();
  ::kill(child.pid(), SIGKILL);
  state.slot = record_for(std::move(child));
  // The SIGKILL lands asynchronously, so the report is polled; every report succeeds, and the one
  // that sees the end also clears the slot.
  EXPECT_TRUE(test::wait_until([&] {
    EXPECT_TRUE(runtime::get_running_model(state));
    return !state.slot;
  })) << "a crashed server leaves the slot";
  EXPECT_EQ(runtime::get_running_model(state), ordered_json(nullptr));

  state.slot = unqueryable_record();
  auto info = runtime::get_running_model(state);
  ASSERT_FALSE(info);
  // A failed exit query is an error for the report, not an empty result, and the record stays.
  EXPECT_EQ(info.error(), "读取运行状态失败：No child processes (os error 10)");
  EXPECT_TRUE(state.slot);
}

// From the moment of reservation a second start is refused, naming the reserved model; once
// stored, the refusal names the stored record, and after a stop a new reservation goes through.
TEST(StartTicket, OneStartAtATimeFromTheRunningCheckOn) {
  runtime::RunState state;
  auto first = runtime::StartTicket::reserve(state, "A");
  ASSERT_TRUE(first);
  auto second = runtime::StartTicket::reserve(state, "B");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有模型正在运行：A。请先停止当前模型。");
  // A reservation alone is not reported as a running model.
  EXPECT_EQ(runtime::get_running_model(state), ordered_json(nullptr)) << "nothing is reported before the store";

  // The second argument is the error that store returns if the start was cancelled meanwhile.
  ASSERT_TRUE(first->store(record_for(sleeper()), "cancelled"));
  auto third = runtime::StartTicket::reserve(state, "B");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "已有模型正在运行：M。请先停止当前模型。");
  EXPECT_TRUE(runtime::stop_running_model(state));
  EXPECT_TRUE(runtime::StartTicket::reserve(state, "B"));
}

TEST(StartTicket, AStartThatFailsBeforeStoringFreesTheSlot) {
  runtime::RunState state;
  { auto ticket = runtime::StartTicket::reserve(state, "A"); }
  EXPECT_TRUE(runtime::StartTicket::reserve(state, "B"));
}

// A stop that finds only a reservation marks it cancelled and blocks; the later store refuses,
// kills its own server, and the stop finishes once the ticket is gone.
TEST(StartTicket, AStopBeforeTheStoreCancelsTheStartAndWaitsForItsServerToEnd) {
  runtime::RunState state;
  auto reserved = runtime::StartTicket::reserve(state, "A");
  ASSERT_TRUE(reserved);
  // Held in an optional so the ticket can be destroyed at an exact point below.
  std::optional<runtime::StartTicket> ticket(std::move(*reserved));
  auto stop = std::async(std::launch::async, [&] { return runtime::stop_running_model(state); });
  // The stop marks the reservation and waits for the start.
  ASSERT_TRUE(test::wait_until([&] {
    // The stop thread writes the reservation, so it is read under the state's mutex.
    std::lock_guard lock(state.mutex);
    return state.reservation->cancelled;
  })) << "the stop never marked the reservation";
  // The stop is still blocked behind the reservation at this point.
  EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout);
  auto child = sleeper();
  pid_t pid = child.pid();
  auto stored = ticket->store(record_for(std::move(child)), "模型启动已被取消");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "模型启动已被取消");
  EXPECT_FALSE(alive(pid)) << "the cancelled start ended its own server";
  // Releasing the ticket is what lets the waiting stop return.
  ticket.reset();
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(state.slot);
}

// With a record that matches start id 7 but cannot be queried, the wait fails before the first
// probe and keeps the record.
TEST(WaitForModelHealth, AFailedExitQueryKeepsTheServerReachable) {
  runtime::RunState state;
  state.slot = unqueryable_record();
  state.slot->start_id = 7;
  int probes = 0;
  // The last argument holds the messages for cancel, exit and timeout; the launcher case below
  // gets back the second one when the server has ended.
  auto waited = runtime::wait_for_model_health(state, 7, {.rounds = 3, .interval = 1ms},
                                               [&] { return ++probes > 0; }, {"cancelled", "exited", "timed out"});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "检查模型进程失败：No child processes (os error 10)");
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(state.slot) << "a server that could not be stopped stays recorded for stop and the exit hook";
}

TEST(RunState, AServerThatEndedByItselfHasItsGroupKilledBeforeItIsReaped) {
  // A launcher that starts the real server in the background and exits: whichever path sees
  // its end kills the real server while the launcher's number is still ours.
  struct Case {
    const char* path;
    // Each case names a path and runs it on a state whose server has already ended.
    std::function<void(runtime::RunState&)> see_the_end;
  };
  const std::vector<Case> cases = {
      {"stop_running_model", [](auto& state) { EXPECT_TRUE(runtime::stop_running_model(state)); }},
      {"get_running_model", [](auto& state) { EXPECT_EQ(runtime::get_running_model(state), ordered_json(nullptr)); }},
      {"the running check of the next start", [](auto& state) { EXPECT_TRUE(runtime::StartTicket::reserve(state, "N")); }},
      {"the health wait",
       [](auto& state) {
         auto waited = runtime::wait_for_model_health(state, state.slot->start_id, {.rounds = 3, .interval = 1ms},
                                                      [] { return false; }, {"cancelled", "exited", "timed out"});
         EXPECT_EQ(waited, std::unexpected(std::string("exited")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::TempDir dir;
    auto launcher = platform::ChildProcess::spawn(
        {.program = "sh", .args = {"-c", "sleep 600 & echo $! > " + (dir / "server.pid").string()},
         .output = platform::OutputMode::discard});
    ASSERT_TRUE(launcher) << launcher.error();
    const pid_t leader = launcher->pid();
    siginfo_t info{};  // its end, seen without reaping it
    // WNOWAIT sees the launcher's exit without reaping it, so its pid stays taken and the group
    // can still be signalled safely.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
    const pid_t server = std::stoi(test::read_file(dir / "server.pid"));
    ASSERT_TRUE(alive(server));

    test::GroupTrace trace;
    runtime::RunState state;
    state.slot = record_for(std::move(*launcher));
    state.slot->start_id = 1;
    // The path under test must see the end, kill the group and then reap the launcher.
    c.see_the_end(state);
    EXPECT_FALSE(state.slot);
    EXPECT_EQ(trace.of(leader), "ex") << "signalled after the end was seen, then reaped; nothing after";
    EXPECT_TRUE(test::wait_until([&] { return !alive(server); })) << "the real server outlived its launcher";
    // A later stop on the emptied slot adds nothing to the launcher's trace.
    EXPECT_TRUE(runtime::stop_running_model(state));
    EXPECT_EQ(trace.of(leader), "ex");
  }
}
