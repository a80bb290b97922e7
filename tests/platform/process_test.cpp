#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/group_trace.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kembry::platform;
using namespace std::chrono_literals;

namespace {
bool alive(pid_t pid) { return kembry::test::process_running(pid); }
}  // namespace

TEST(RunProcess, CapturesBothLargeStreamsWithoutDeadlock) {
  // 1 MiB on each stream: more than a pipe holds, so reading one stream at a time would hang.
  auto r = run_process({.program = "sh",
                        .args = {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr "
                                       "'\\0' b >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text.size(), 1048576u);
  EXPECT_EQ(r->stderr_text.size(), 1048576u);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(exit_status_text(r->status), "exit code: 3");
}

TEST(RunProcess, StartFailureIsNotAnExitStatus) {
  auto missing = run_process({.program = "/no/such/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().started);
  auto not_on_path = run_process({.program = "kembry-no-such-tool"});
  EXPECT_FALSE(not_on_path);
}

TEST(RunProcess, StdinIsEmptyAndEnvCwdApply) {
  auto r = run_process({.program = "sh",
                        .args = {"-c", "cat; printf '%s|%s|%s' \"$KEMBRY_X\" \"${HOME-unset}\" \"$(pwd)\""},
                        .cwd = "/tmp",
                        .env_set = {{"KEMBRY_X", "1"}},
                        .env_unset = {"HOME"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "1|unset|/tmp");
}

TEST(RunProcess, OutputIsLossyUtf8) {
  auto r = run_process({.program = "printf", .args = {"a\\377b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({.program = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(exit_status_text(r->status), "signal: 9 (SIGKILL)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t grandchild = std::stoi(r->stdout_text);
  EXPECT_TRUE(kembry::test::wait_until([&] { return !alive(grandchild); })) << "the time-out left the grandchild running";
}

TEST(ExitStatusText, HexForTopBitCodes) {
  EXPECT_EQ(exit_status_text({static_cast<int>(0xC0000005u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({0, SIGSEGV}), "signal: 11 (SIGSEGV)");
}

TEST(ChildProcess, WritesToFileAndIsEndedByGroupKill) {
  char tmpl[] = "/tmp/kembry-log-XXXXXX";
  int fd = mkstemp(tmpl);
  ::close(fd);
  auto child = ChildProcess::spawn(
      {.program = "sh", .args = {"-c", "echo started; sleep 30"}, .output = OutputMode::file, .output_file = tmpl});
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill_group());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  ::unlink(tmpl);
}

TEST(RunProcess, ChildInheritsOnlyTheStandardDescriptors) {
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::dup2(opened, 57);  // no close-on-exec on purpose
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  auto r = run_process({.program = "sh", .args = {"-c", "ls /proc/self/fd"}});
  ::close(leaked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.find(std::to_string(leaked) + "\n"), std::string::npos) << r->stdout_text;
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  auto open_fd = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int a = open_fd(), b = open_fd();
  {
    UniqueFd first(a), second(b);
    first = std::move(second);  // the overwritten descriptor is closed, the moved one kept
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(first.get(), b);
  }
  EXPECT_FALSE(is_open(b));

  int c = open_fd();
  UniqueFd kept(c);
  EXPECT_EQ(kept.release(), c);  // handed over: still open, no longer owned
  EXPECT_EQ(kept.close(), 0);
  EXPECT_TRUE(is_open(c));
  UniqueFd owned(c);
  EXPECT_EQ(owned.close(), 0);
  EXPECT_FALSE(is_open(c));
  EXPECT_EQ(owned.close(), 0);  // nothing left to close
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  // Pool threads retire while their children run: a child must not die with its spawning
  // thread, only with the process. It finishes only after the thread is gone.
  kembry::test::TempDir dir;
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto spawned = ChildProcess::spawn(
        {.program = "sh", .args = {"-c", "while [ ! -e go ]; do sleep 0.01; done; echo ok > done"}, .cwd = dir.path()});
    if (spawned) child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child);
  kembry::test::write_file(dir / "go", "");
  auto ended = child->wait_for(60s);
  ASSERT_TRUE(ended && *ended) << "the child did not finish";
  EXPECT_TRUE((*ended)->success()) << exit_status_text(**ended);
  EXPECT_EQ(kembry::test::read_file(dir / "done"), "ok\n");
}

namespace {

// Run in a process of its own: the exit path closes the runner for good. Exits 0 when every
// group died and no child could start afterwards.
[[noreturn]] void end_groups_and_report() {
  auto watched = ChildProcess::spawn({.program = "sh", .args = {"-c", "sleep 600 & sleep 600"}});
  if (!watched) ::_exit(10);
  std::optional<std::expected<ProcessResult, RunError>> ran;
  std::thread runner([&] { ran = run_process({.program = "sleep", .args = {"600"}}); });
  for (int i = 0; live_child_groups() < 2; ++i) {
    if (i > 12000) ::_exit(15);  // the runner's child never started
    std::this_thread::sleep_for(5ms);
  }
  end_child_groups();
  runner.join();
  if (!ran || !*ran || (*ran)->status.signal != SIGKILL) {
    std::fprintf(stderr, "run_process: %s\n",
                 !ran ? "no result" : !*ran ? (*ran).error().text.c_str() : exit_status_text((*ran)->status).c_str());
    ::_exit(11);
  }
  auto ended = watched->wait_for(60s);
  if (!ended || !*ended || (*ended)->signal != SIGKILL) ::_exit(12);
  // Killed members end as the kernel gets to them.
  for (int i = 0; kembry::test::process_group_running(watched->pid()); ++i) {
    if (i > 12000) ::_exit(13);
    std::this_thread::sleep_for(5ms);
  }
  if (run_process({.program = "true"})) ::_exit(14);
  ::_exit(0);
}

}  // namespace

TEST(ChildGroups, TheExitPathKillsEveryGroupAndNoChildStartsAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_groups_and_report(), ::testing::ExitedWithCode(0), "");
}

namespace {

pid_t pid_in(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  auto text = kembry::test::read_file(file);
  return text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
}

// The folder both sides of the death test use: the child runs the test body anew, so it is
// named after the test's own process.
std::filesystem::path guard_test_dir(pid_t test_process) {
  return std::filesystem::temp_directory_path() / ("kembry-guard-test-" + std::to_string(test_process));
}

// Our child named kembry-guard, 0 when there is none (a zombie one counts: it is not reaped).
pid_t guard_child() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // /proc/kmsg blocks
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(kembry-guard)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == ::getpid()) return std::stoi(name);
  }
  return 0;
}

enum class GuardFate {
  kept,
  killed_first,            // and nothing is spawned or reaped until a new one runs
  killed_while_unstartable,  // and no new one can start for a while, as at the task limit
};

// Fails every start of a guard while `failing` is set, and counts them.
class UnstartableGuard final : public ChildGroupWatch {
 public:
  UnstartableGuard() { set_child_group_watch(this); }
  ~UnstartableGuard() override { set_child_group_watch(nullptr); }
  void signalling(pid_t) override {}
  void reaped(pid_t) override {}
  int guard_start_error() override {
    if (!failing.load()) return 0;
    ++refused;
    return EAGAIN;
  }
  std::atomic<bool> failing{true};
  std::atomic<int> refused{0};
};

// Run in a process of its own, which dies by SIGKILL: no exit path of ours runs. One group
// still runs with a grandchild; one group's leader ended and was reaped, leaving its child,
// which is not ours (as what a launcher started). What happens to the guard before is `fate`.
[[noreturn]] void start_groups_and_die(GuardFate fate) {
  const auto dir = guard_test_dir(::getppid());
  std::filesystem::create_directories(dir);
  auto running = ChildProcess::spawn(
      {.program = "sh", .args = {"-c", "sleep 600 & echo $! > running.tmp; mv running.tmp running; wait"}, .cwd = dir});
  if (!running) ::_exit(10);
  auto opened = ChildProcess::spawn({.program = "sh",
                                     .args = {"-c", "sleep 600 & echo $! > left.tmp; mv left.tmp left"},
                                     .cwd = dir,
                                     .output = OutputMode::discard,
                                     .group_outlives_leader = true});
  if (!opened) ::_exit(11);
  if (auto ended = opened->wait(); !ended || !ended->success()) ::_exit(11);
  for (int i = 0; pid_in(dir / "running") == 0; ++i) {
    if (i > 12000) ::_exit(12);
    std::this_thread::sleep_for(5ms);
  }
  // The guard, so the test can tell when it has done its work.
  pid_t guard = guard_child();
  if (fate == GuardFate::killed_first) {
    const pid_t first = guard;
    ::kill(first, SIGKILL);
    for (int i = 0; (guard = guard_child()) == first || guard == 0; ++i) {
      if (i > 12000) ::_exit(14);  // the dead guard was not replaced (or not reaped)
      std::this_thread::sleep_for(5ms);
    }
  } else if (fate == GuardFate::killed_while_unstartable) {
    static UnstartableGuard unstartable;
    ::kill(guard, SIGKILL);
    // Its death is seen and a new one refused: no guard at all, the groups still running.
    for (int i = 0; unstartable.refused.load() == 0 || guard_child() != 0; ++i) {
      if (i > 12000) ::_exit(15);
      std::this_thread::sleep_for(5ms);
    }
    // The limit lifts; nothing is spawned or reaped meanwhile, so only a retry brings one.
    unstartable.failing = false;
    for (int i = 0; (guard = guard_child()) == 0; ++i) {
      if (i > 12000) ::_exit(16);  // never tried again
      std::this_thread::sleep_for(5ms);
    }
  }
  if (guard > 0) kembry::test::write_file(dir / "guard", std::to_string(guard) + "\n");
  ::raise(SIGKILL);
  ::_exit(13);
}

// A death test in the test's own process: the child runs the test body anew up to it.
void expect_groups_taken_along(GuardFate fate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dir = guard_test_dir(::getpid());
  EXPECT_EXIT(start_groups_and_die(fate), ::testing::KilledBySignal(SIGKILL), "");
  const pid_t grandchild = pid_in(dir / "running");
  const pid_t left = pid_in(dir / "left");
  const pid_t guard = pid_in(dir / "guard");
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(left, 0);
  ASSERT_GT(guard, 0) << "a guard runs while children do";
  EXPECT_TRUE(kembry::test::wait_until([&] { return !alive(grandchild); })) << "a running child's group outlived us";
  EXPECT_TRUE(kembry::test::wait_until([&] { return !alive(guard); })) << "the guard ends once it has done its work";
  // A group whose leader was reaped is no longer known to be ours (its number may be reused):
  // what is left of it is not touched.
  EXPECT_TRUE(alive(left));
  ::kill(left, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace

TEST(ChildGroups, ASigkilledProcessTakesTheGroupsOfItsRunningChildrenAlong) {
  expect_groups_taken_along(GuardFate::kept);
}

TEST(ChildGroups, AKilledGuardIsReplacedAtOnceWithEveryGroup) { expect_groups_taken_along(GuardFate::killed_first); }

TEST(ChildGroups, AGuardThatCouldNotBeReplacedIsTriedAgainWhileGroupsRun) {
  expect_groups_taken_along(GuardFate::killed_while_unstartable);
}

namespace {

// A leader that leaves a member in its group: it writes both pids, then runs `tail`.
ProcessSpec leaving_a_member(const std::filesystem::path& dir, const std::string& tail) {
  return {.program = "sh",
          .args = {"-c", "sleep 600 & echo $! > member.tmp; mv member.tmp member; echo $$ > leader.tmp; "
                         "mv leader.tmp leader; " + tail},
          .cwd = dir};
}

}  // namespace

TEST(ChildGroups, AGroupIsSignalledOnlyBetweenItsLeadersEndAndItsReap) {
  struct Case {
    const char* path;
    std::function<void(const std::filesystem::path& dir)> run;
    std::string trace;  // see GroupTrace
    bool member_ends = true;
  };
  auto leader_of = [](const std::filesystem::path& dir) {
    EXPECT_TRUE(kembry::test::wait_until([&] { return pid_in(dir / "leader") > 0; })) << "the leader did not start";
    return pid_in(dir / "leader");
  };
  const std::vector<Case> cases = {
      {"run_process; the member holds the output pipes",
       [](const auto& dir) {
         auto spec = leaving_a_member(dir, "exit 0");
         spec.timeout = 60s;  // only a bound: the run ends with its leader
         auto r = run_process(spec);
         ASSERT_TRUE(r) << r.error();
         EXPECT_FALSE(r->timed_out);
         EXPECT_TRUE(r->status.success()) << exit_status_text(r->status);
       },
       "ex"},
      {"run_process; output discarded",
       [](const auto& dir) {
         auto spec = leaving_a_member(dir, "exit 3");
         spec.output = OutputMode::discard;
         auto r = run_process(spec);
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->status.code, 3);
       },
       "ex"},
      {"run_process; time-out",
       [](const auto& dir) {
         auto spec = leaving_a_member(dir, "wait");
         spec.timeout = 200ms;
         auto r = run_process(spec);
         ASSERT_TRUE(r) << r.error();
         EXPECT_TRUE(r->timed_out);
       },
       "rex"},
      {"run_process; output past its bound",
       [](const auto& dir) {
         auto spec = leaving_a_member(dir, "head -c 100000 /dev/zero; wait");
         spec.max_output_bytes = 4096;
         auto r = run_process(spec);
         ASSERT_FALSE(r) << "a flood of output was taken whole";
         EXPECT_TRUE(r.error().started);
         EXPECT_NE(r.error().text.find("4096"), std::string::npos) << r.error();
       },
       "rex"},
      {"ChildProcess::try_wait once the end can be seen",
       [&](const auto& dir) {
         auto child = ChildProcess::spawn(leaving_a_member(dir, "exit 0"));
         ASSERT_TRUE(child) << child.error();
         siginfo_t info{};  // the end, seen without reaping
         ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
         auto ended = child->try_wait();
         ASSERT_TRUE(ended && *ended);
         EXPECT_TRUE((*ended)->success());
       },
       "ex"},
      {"ChildProcess::wait",
       [](const auto& dir) {
         auto child = ChildProcess::spawn(leaving_a_member(dir, "exit 0"));
         ASSERT_TRUE(child) << child.error();
         ASSERT_TRUE(child->wait());
       },
       "ex"},
      {"kill_group, wait, kill_group again",
       [&](const auto& dir) {
         auto child = ChildProcess::spawn(leaving_a_member(dir, "wait"));
         ASSERT_TRUE(child) << child.error();
         leader_of(dir);
         ASSERT_TRUE(child->kill_group());
         auto ended = child->wait();
         ASSERT_TRUE(ended);
         EXPECT_EQ(ended->signal, SIGKILL);
         EXPECT_TRUE(child->kill_group()) << "nothing left to kill is success";
       },
       "rex"},
      {"a child whose leftovers are not ours, as the opener's browser",
       [](const auto& dir) {
         auto spec = leaving_a_member(dir, "exit 0");
         spec.group_outlives_leader = true;
         auto child = ChildProcess::spawn(spec);
         ASSERT_TRUE(child) << child.error();
         ASSERT_TRUE(child->wait());
       },
       "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    kembry::test::TempDir dir;
    kembry::test::GroupTrace trace;
    c.run(dir.path());
    const pid_t leader = leader_of(dir.path());
    const pid_t member = pid_in(dir / "member");
    ASSERT_GT(member, 0);
    EXPECT_EQ(trace.of(leader), c.trace);
    if (c.member_ends) {
      EXPECT_TRUE(kembry::test::wait_until([&] { return !alive(member); })) << "the member outlived its leader";
    } else {
      EXPECT_TRUE(alive(member));
      ::kill(member, SIGKILL);
    }
  }
}

TEST(ChildGroups, OutputUpToItsBoundIsTakenWholeOnEitherStream) {
  // The bound is on the text held: an invalid byte is held as the three bytes of U+FFFD.
  struct Case {
    const char* script;
    bool ok;
  };
  for (const Case& c : {Case{"head -c 1000 /dev/zero", true}, Case{"head -c 1001 /dev/zero", false},
                        Case{"head -c 1000 /dev/zero >&2", true}, Case{"head -c 1001 /dev/zero >&2", false},
                        Case{"head -c 333 /dev/zero | tr '\\0' '\\377'", true},
                        Case{"head -c 334 /dev/zero | tr '\\0' '\\377' >&2", false}}) {
    SCOPED_TRACE(c.script);
    auto r = run_process({.program = "sh", .args = {"-c", c.script}, .max_output_bytes = 1000});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (r) {
      EXPECT_GE(r->stdout_text.size() + r->stderr_text.size(), 999u);
    } else {
      EXPECT_TRUE(r.error().started);
      // Ended by the kill, or by itself when it had written all before it.
      EXPECT_TRUE(r.error().text.starts_with("程序输出超过 1000 字节的上限，已结束（")) << r.error();
    }
  }
}

namespace {

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// In a process of its own, whose peak is its own: the bound on each stream of invalid bytes,
// which a lossy copy of both would take to many times that.
[[noreturn]] void flood_both_streams_with_invalid_bytes() {
  constexpr std::size_t bound = std::size_t{16} << 20;
  const std::size_t before = peak_resident_bytes();
  auto r = run_process({.program = "sh",
                        .args = {"-c", "head -c 16777216 /dev/zero | tr '\\0' '\\377' >&2 & "
                                       "head -c 16777216 /dev/zero | tr '\\0' '\\377'; wait"},
                        .max_output_bytes = bound});
  const std::size_t grown = peak_resident_bytes() - before;
  std::fprintf(stderr, "grown by %zu MiB: %s\n", grown >> 20, r ? "taken" : r.error().text.c_str());
  // Each stream holds its bound at most, twice that while it grows.
  ::_exit(grown <= 4 * bound + (std::size_t{8} << 20) ? 0 : 1);
}

}  // namespace

TEST(ChildGroups, ARunHoldsAtMostTwiceItsBoundPerStreamWhateverTheBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(flood_both_streams_with_invalid_bytes(), ::testing::ExitedWithCode(0), "");
}

namespace {

// A tool that leaves a helper holding its output pipes in a session of its own, out of reach of
// its group, as a daemon of a GPU tool does; `tail` is what the tool does afterwards.
ProcessSpec leaving_a_holder(const std::filesystem::path& dir, const std::string& tail) {
  return {.program = "sh",
          .args = {"-c", "setsid sh -c 'echo $$ > holder.tmp; mv holder.tmp holder; exec sleep 600' & "
                         "while [ ! -e holder ]; do sleep 0.01; done; echo out; echo err >&2; " + tail},
          .cwd = dir};
}

}  // namespace

TEST(ChildGroups, ARunEndsWithItsLeaderOrItsTimeOutWhateverHoldsItsPipes) {
  struct Case {
    const char* what;
    std::string tail;
    std::optional<std::chrono::milliseconds> timeout;
    bool timed_out;
    int code = 0;  // when it was not timed out
  };
  for (const Case& c : {Case{"the tool exits at once, no time-out", "exit 0", std::nullopt, false},
                        Case{"the tool exits at once, a time-out far off", "exit 4", 600s, false, 4},
                        Case{"the tool hangs past its time-out", "exec sleep 600", 200ms, true}}) {
    SCOPED_TRACE(c.what);
    kembry::test::TempDir dir;
    auto spec = leaving_a_holder(dir.path(), c.tail);
    spec.timeout = c.timeout;
    auto run = std::async(std::launch::async, [spec] { return run_process(spec); });
    const bool ended = run.wait_for(60s) == std::future_status::ready;
    const pid_t holder = pid_in(dir / "holder");
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(ended) << "the run waited for the helper that holds its pipes";
    if (!ended) {
      ::kill(holder, SIGKILL);
      continue;
    }
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->stdout_text, "out\n");
    EXPECT_EQ(r->stderr_text, "err\n");
    if (c.timed_out) {
      EXPECT_EQ(r->status.signal, SIGKILL);
    } else {
      EXPECT_EQ(r->status.code, c.code);
    }
    // Not of our group, so not ours to end.
    EXPECT_TRUE(alive(holder));
    ::kill(holder, SIGKILL);
  }
}

namespace {

// In a process of its own, which the exec replaces. A helper the runner did not start, told to
// end by the close of its pipe, takes a while to write what it holds, as a web view's storage
// process does; the exec'd shell says whether it wrote it.
[[noreturn]] void exec_once_a_helper_wrote_its_file() {
  char dir_template[] = "/tmp/kembry-exec-prep-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) ::_exit(10);
  const std::string stored = std::string(dir) + "/stored";
  auto group = ChildProcess::spawn({.program = "sleep", .args = {"600"}});
  if (!group) ::_exit(11);
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) ::_exit(12);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, told[0], 0);
  const std::string script = "cat >/dev/null; sleep 0.3; echo kept > " + stored;
  char* helper_argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t helper = 0;
  if (::posix_spawn(&helper, "/bin/sh", &actions, nullptr, helper_argv, environ) != 0) ::_exit(13);
  ::close(told[0]);
  set_exec_preparation([&](std::chrono::steady_clock::time_point by) {
    if (other_children_running() != 1) ::_exit(14);  // the helper; the runner's group and guard are not counted
    ::close(told[1]);
    (void)wait_other_children(by);
  });
  const std::string check = std::string("test -s ") + stored + "; kept=$?; rm -rf " + dir + "; exit $kept";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(check.c_str()), nullptr};
  exec_in_place("/bin/sh", argv);
  ::_exit(15);
}

}  // namespace

TEST(ExecInPlace, AHelperEndsByItselfBeforeWhatIsLeftIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exec_once_a_helper_wrote_its_file(), ::testing::ExitedWithCode(0), "");
}
