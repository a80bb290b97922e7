#pragma once
// Child processes: argv vectors (never a shell string), stdin from /dev/null, each child in
// its own process group so a kill reaches everything it started. Children are forked on one
// thread that lives as long as the process and carry SIGKILL as their parent-death signal; what
// they start in turn is killed by the child guard (child_guard.hpp) when the process dies, so
// no group outlives the process, not even one killed with SIGKILL.
//
// A group is signalled only while its leader is our unreaped child, so its number cannot
// belong to anyone else: when a leader ends, what is left of its group is killed after the
// end is seen and before the leader is reaped, whoever waits for it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kembry::platform {

enum class OutputMode { capture, discard, file };

struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  std::optional<std::chrono::milliseconds> timeout;
  OutputMode output = OutputMode::capture;
  std::filesystem::path output_file;  // OutputMode::file: both streams, truncated first
  // What the child leaves behind once it has ended is not ours (what a launcher started): its
  // group is not killed when the child ends. While the child runs, the group is ours; a
  // program the user keeps is started with start_detached.
  bool group_outlives_leader = false;
  // OutputMode::capture: past this many bytes of text on either stream (an invalid byte counts
  // as the three of its replacement character) the group is killed and the run is an error, so
  // a tool that floods its pipes cannot exhaust memory.
  std::size_t max_output_bytes = std::size_t{64} << 20;
};

struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // the signal that ended the child, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
};

// "exit code: N" (hex with 0x when the top bit is set), or "signal: N (SIGNAME)".
std::string exit_status_text(const ExitStatus& status);

struct ProcessResult {
  ExitStatus status;
  bool timed_out = false;
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;
};

// Why a run gave no result.
struct RunError {
  // False: the program could not start and `text` is the system's cause. True: it ran and was
  // ended because its output passed its bound, which `text` names.
  bool started = false;
  std::string text;
};

// The failure of a step that runs a program: "<step>启动失败：<text>" when it could not start,
// "<step>失败：<text>" when it ran and was ended.
std::string run_error_text(std::string_view step, const RunError& error);
// The text alone, for logs.
std::ostream& operator<<(std::ostream& out, const RunError& error);

// Runs to the end: the end of the child (its group killed then) and a short grace for reading
// what it wrote, or its time-out (group killed), whatever else holds the output pipes (a
// helper that left the group). A program that starts and fails is a ProcessResult with a
// non-success status. Each stream is decoded as it arrives; the raw bytes are not kept.
std::expected<ProcessResult, RunError> run_process(const ProcessSpec& launch);

// A spawned child that the caller watches and ends; output goes to a file or nowhere.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const ProcessSpec& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // releases the handle; does not end the process

  pid_t pid() const { return pid_; }
  // nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL to the whole group; a group that is already gone counts as success.
  std::expected<void, std::string> kill_group();
  // Blocks until the child has ended and is reaped.
  std::expected<ExitStatus, std::string> wait();
  // Waits at most `limit`; nullopt when it still runs.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> exited_;
};

// Starts a program that is the user's, not ours (a browser, a file manager): in a session of
// its own, through a middle process that is reaped before this returns, so it is no child of
// this process, in none of our groups, and no exit path, guard or leader's end reaches it.
// Output goes nowhere; timeout and group_outlives_leader do not apply. The error is the cause
// when it cannot start (the exec failed).
std::expected<void, std::string> start_detached(const ProcessSpec& launch);

// The exit path: no child starts any more (a spawn then fails) and every child group still
// running gets SIGKILL. The groups are not reaped; the process is about to end.
void end_child_groups();

// How many children are running or not yet reaped.
std::size_t live_child_groups();

// Runs `path` in place of this process (execv). Every child ends first: the preparation below
// lets a toolkit's helpers end by themselves; then no child starts any more, every group is
// killed, every leader reaped, the guard ended and reaped, and every other child killed and
// reaped, so the new program inherits no child of ours, not even as a zombie. Descriptors
// above the standard three do not reach it; an exit signal from now on does, pending
// (exit_signals.hpp). Returns only when exec failed, with its errno, or with EINTR when an exit
// signal had arrived before; children may start again.
int exec_in_place(const char* path, char* const argv[]);

// What exec_in_place does first, on its thread, before it kills anything: the shell ends its
// windows so that a toolkit's helpers (a web view's processes) end as when the program exits,
// writing what they hold, and returns once they have or at `by`, a few seconds on.
using ExecPreparation = std::function<void(std::chrono::steady_clock::time_point by)>;
void set_exec_preparation(ExecPreparation prepare);

// How many children of this process, not started by the runner, still run (a toolkit's
// helpers); the ended ones not yet reaped do not count.
std::size_t other_children_running();
// Until none of them runs or `by`, calling `meanwhile` between looks (a toolkit's loop that
// must turn for its helpers to end). True when none runs.
bool wait_other_children(std::chrono::steady_clock::time_point by, const std::function<void()>& meanwhile = {});

// Tests only: told of every signal sent to a child group and of every leader reaped, in the
// order they happen, under the lock that orders them. Null (the default): nobody is told.
class ChildGroupWatch {
 public:
  virtual ~ChildGroupWatch() = default;
  virtual void signalling(pid_t group) = 0;  // right before the group is signalled
  virtual void reaped(pid_t leader) = 0;     // right after its leader was reaped
  // An errno value to fail the next start of a guard with, as the task limit would; 0: none.
  virtual int guard_start_error() { return 0; }
};
void set_child_group_watch(ChildGroupWatch* watch);

// strerror text followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace kembry::platform
