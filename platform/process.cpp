#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "platform/child_guard.hpp"
#include "platform/exit_signals.hpp"
#include "platform/proc_table.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace kembry::platform {
namespace {

using Fd = UniqueFd;

// How often a guard that could not be started is tried again while groups run.
constexpr std::chrono::milliseconds kGuardRetry{500};
// Once a run's leader has ended and its group is killed, what it wrote is in the pipes already;
// whatever else holds them (a helper that left the group) is not waited for beyond this.
constexpr std::chrono::milliseconds kOutputGrace{250};

// A descriptor that becomes readable when the process ends; -1 when there is none. Through
// syscall: the C library's header of this version declares it without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// waitid's id type for a process descriptor; this version's header may not name it.
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = -1;
  }
  return s;
}

std::vector<std::string> build_env(const ProcessSpec& launch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& k : launch.env_unset) env.erase(k);
  for (const auto& [k, v] : launch.env_set) env.insert_or_assign(k, v);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid;
  Fd out, err;
};

// Live child groups by leader pid. A leader leaves the set under the lock right before it is
// reaped, so its pid is never reused while it is listed; once the process is ending no new
// child may start. The guard hears of every change under the same lock.
struct ChildGroups {
  std::mutex mutex;
  std::set<pid_t> live;
  std::set<pid_t> outliving;  // listed leaders whose leftovers are not ours once they end
  bool closed = false;
  ChildGuard guard;
  pid_t owner = ::getpid();  // a forked copy of this process leaves the guard to its owner
  ChildGroupWatch* watch = nullptr;
};

ChildGroups& child_groups() {
  static auto* groups = new ChildGroups;  // never destroyed: threads may spawn during exit
  return *groups;
}

// The one place a child group is signalled; the groups lock is held. The leader must be listed
// and, as the kernel tells at this moment, still be our child, running or ended but not reaped
// (every reap takes this lock): only then is the group's number surely ours. A forked copy of
// this process also lists its owner's children, which this check keeps it from signalling.
int signal_group_locked(ChildGroups& groups, pid_t leader, int sig) {
  if (!groups.live.contains(leader)) return ESRCH;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ESRCH;
  if (groups.watch) groups.watch->signalling(leader);
  if (::kill(-leader, sig) == 0) return 0;
  int err = errno;
  return ::kill(leader, sig) == 0 ? 0 : err;
}

int signal_group(pid_t leader, int sig) {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  return signal_group_locked(groups, leader, sig);
}

// Groups run and no guard knows them: the last start or renewal failed.
bool guard_missing_locked(const ChildGroups& groups) {
  return ::getpid() == groups.owner && !groups.closed && !groups.live.empty() && groups.guard.pid() <= 0;
}

void wake_spawner();

void forget_group_locked(ChildGroups& groups, pid_t pid) {
  groups.outliving.erase(pid);
  if (groups.live.erase(pid) && ::getpid() == groups.owner) {
    groups.guard.drop(pid, groups.live);
    if (guard_missing_locked(groups)) wake_spawner();  // its timer tries again
  }
}

// The leader has ended and is not reaped yet. What is left of its group is killed now, the
// guard forgets the group, then the leader is reaped, all under the lock: no signal of ours
// can reach the number afterwards. A leader reaped by someone else meanwhile is ECHILD.
std::expected<ExitStatus, int> reap_ended(pid_t pid) {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  if (!groups.outliving.contains(pid)) (void)signal_group_locked(groups, pid, SIGKILL);
  forget_group_locked(groups, pid);
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &st, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return std::unexpected(errno);
  if (groups.watch) groups.watch->reaped(pid);
  return decode_wait_status(st);
}

// Reaps `pid` when it has ended (or waits for that with `block`); nullopt while it runs.
std::expected<std::optional<ExitStatus>, int> reap(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == ECHILD) {
        auto& groups = child_groups();
        std::lock_guard lock(groups.mutex);
        forget_group_locked(groups, pid);
      }
      return std::unexpected(err);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    auto status = reap_ended(pid);
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>{*status};
  }
}

// What the child needs after fork, prepared beforehand: between fork and exec only
// async-signal-safe calls are allowed.
struct ForkPlan {
  std::vector<std::string> candidates;  // program paths to try, in PATH order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int out = -1, err = -1;  // -1: /dev/null
  int report = -1;         // close-on-exec pipe: the child writes errno when exec fails
  int go = -1, go_write = -1;  // the child execs only once a byte arrives: the guard knows its group by then
  bool outliving = false;      // ProcessSpec::group_outlives_leader
};

[[noreturn]] void fail_before_exec(const ForkPlan& plan, int err) {
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// From a fresh fork to the program: default signals, an empty mask, the standard streams.
[[noreturn]] void exec_planned(const ForkPlan& plan) {
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) fail_before_exec(plan, errno);
  int null_out = -1;
  if (plan.out < 0 || plan.err < 0) {
    null_out = ::open("/dev/null", O_WRONLY);
    if (null_out < 0) fail_before_exec(plan, errno);
  }
  if (::dup2(plan.out >= 0 ? plan.out : null_out, 1) < 0) fail_before_exec(plan, errno);
  if (::dup2(plan.err >= 0 ? plan.err : null_out, 2) < 0) fail_before_exec(plan, errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_before_exec(plan, errno);
  // A descriptor some library opened without close-on-exec must not leak into a model server;
  // marked rather than closed so the report pipe works up to the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  int first_error = ENOENT;
  bool seen_access = false;
  for (const auto& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    int e = errno;
    if (e == EACCES) {
      seen_access = true;
    } else if (e != ENOENT && e != ENOTDIR) {
      first_error = e;
      break;
    }
  }
  fail_before_exec(plan, seen_access && first_error == ENOENT ? EACCES : first_error);
}

[[noreturn]] void child_after_fork(const ForkPlan& plan, pid_t parent) {
  // Killed when the spawning thread ends; that thread lives as long as the process, so this
  // is the process's death. A parent already gone before the call is caught by getppid.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_before_exec(plan, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail_before_exec(plan, errno);
  ::close(plan.go_write);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(plan.go, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  exec_planned(plan);
}

// The middle of a double fork: the program runs in a session of its own as a grandchild, which
// the system adopts once this one has ended at once.
[[noreturn]] void detach_after_fork(const ForkPlan& plan) {
  if (::setsid() < 0) fail_before_exec(plan, errno);
  const pid_t pid = ::fork();
  if (pid < 0) fail_before_exec(plan, errno);
  if (pid == 0) exec_planned(plan);
  ::_exit(0);
}

// Every child is forked on this one thread: the parent-death signal belongs to the thread that
// forked, and pool threads come and go. It also watches the guard: one that dies is replaced at
// once with the whole live set, not at the next spawn or reap, so a SIGKILL of ours meanwhile
// still takes every group along.
class Spawner {
 public:
  static Spawner& get() {
    static auto* spawner = new Spawner;  // never destroyed; its thread lives as long as the process
    return *spawner;
  }

  std::expected<pid_t, std::string> spawn(const ForkPlan& plan) {
    // A forked copy of this process has no spawner thread: it forks itself.
    if (::getpid() != owner_) return fork_one(plan);
    if (!wake_.valid()) return std::unexpected(std::string("cannot start the process runner"));
    auto job = std::make_shared<Job>();
    job->plan = &plan;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job->finished; });
    return job->result;
  }

  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  struct Job {
    const ForkPlan* plan = nullptr;
    bool finished = false;
    std::expected<pid_t, std::string> result = std::unexpected(std::string());
  };

  Spawner() : owner_(::getpid()), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!wake_.valid()) return;
    std::thread([this] {
      // Exit signals are taken by whoever waits for them, never by this thread.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    }).detach();
  }

  void loop() {
    Fd guard_ended;  // readable once the watched guard has ended
    std::uint64_t watched = 0;
    for (;;) {
      bool unguarded = false;
      {
        auto& groups = child_groups();
        std::lock_guard lock(groups.mutex);
        if (groups.guard.generation() != watched) {
          watched = groups.guard.generation();
          guard_ended = Fd(groups.guard.pid() > 0 ? open_pidfd(groups.guard.pid()) : -1);
        }
        unguarded = guard_missing_locked(groups);
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {guard_ended.get(), POLLIN, 0}};
      // A guard that could not be started (the task limit, say) is tried again while groups run.
      const int n = ::poll(fds, 2, unguarded ? static_cast<int>(kGuardRetry.count()) : -1);
      if (n < 0) continue;
      if (fds[1].revents) {
        auto& groups = child_groups();
        std::lock_guard lock(groups.mutex);
        // Unless someone replaced it already, or the process is ending.
        if (groups.guard.generation() == watched && !groups.closed) (void)groups.guard.renew(groups.live);
        guard_ended.reset();
      }
      if (n == 0) {
        auto& groups = child_groups();
        std::lock_guard lock(groups.mutex);
        if (guard_missing_locked(groups)) (void)groups.guard.ensure(groups.live);
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        run_jobs();
      }
    }
  }

  void run_jobs() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      auto result = fork_one(*job->plan);
      {
        std::lock_guard lock(mutex_);
        job->result = std::move(result);
        job->finished = true;
      }
      done_.notify_all();
    }
  }

  static std::expected<pid_t, std::string> fork_one(const ForkPlan& plan) {
    pid_t parent = ::getpid();
    pid_t pid;
    {
      // Forked and listed under one lock, so the exit path never misses a child.
      auto& groups = child_groups();
      std::lock_guard lock(groups.mutex);
      if (groups.closed) return std::unexpected(std::string("the application is exiting"));
      const bool guarded = parent == groups.owner;
      if (guarded) {
        if (groups.live.size() >= ChildGuard::kMaxGroups) {
          return std::unexpected(fmt::format("too many child processes ({}) are running", groups.live.size()));
        }
        if (int err = groups.guard.ensure(groups.live); err != 0) {
          return std::unexpected("cannot start the child guard: " + os_error_text(err));
        }
      }
      pid = ::fork();
      if (pid == 0) child_after_fork(plan, parent);
      if (pid < 0) return std::unexpected(os_error_text(errno));
      // Also here, not only in the child: a group kill right after the fork must find the group.
      ::setpgid(pid, pid);
      groups.live.insert(pid);
      if (plan.outliving) groups.outliving.insert(pid);
      if (guarded && !groups.guard.add(pid, groups.live)) {
        // Still waiting for its go: it has started nothing.
        groups.live.erase(pid);
        groups.outliving.erase(pid);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::string("cannot start the child guard"));
      }
    }
    char go = 1;
    while (::write(plan.go_write, &go, 1) < 0 && errno == EINTR) {
    }
    return pid;
  }

  pid_t owner_;
  Fd wake_;  // eventfd: a job is queued
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

void wake_spawner() { Spawner::get().wake(); }

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// The program, its arguments and environment, laid out for a fork: the plan points into these.
struct PlannedCommand {
  std::vector<std::string> argv, env;
  std::string cwd;

  void fill(const ProcessSpec& launch, ForkPlan& plan) {
    argv.push_back(launch.program);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    for (auto& a : argv) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    env = build_env(launch);
    for (auto& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    if (launch.cwd) {
      cwd = launch.cwd->native();
      plan.cwd = cwd.c_str();
    }
    plan.candidates = program_candidates(launch.program);
  }
};

// 0 once the child has exec'd (the close-on-exec pipe ends empty), else the errno it reported.
int exec_error(Fd& report_r, Fd& report_w) {
  report_w.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? child_error : 0;
}

std::expected<Spawned, std::string> spawn_child(const ProcessSpec& launch) {
  Fd out_r, out_w, err_r, err_w, sink;
  ForkPlan plan;
  if (launch.output == OutputMode::capture) {
    int p1[2], p2[2];
    if (pipe2(p1, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    out_r = Fd(p1[0]);
    out_w = Fd(p1[1]);
    if (pipe2(p2, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    err_r = Fd(p2[0]);
    err_w = Fd(p2[1]);
    plan.out = out_w.get();
    plan.err = err_w.get();
  } else if (launch.output == OutputMode::file) {
    int fd = ::open(launch.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    sink = Fd(fd);
    plan.out = plan.err = sink.get();
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd report_r(report[0]), report_w(report[1]);
  plan.report = report_w.get();
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd go_r(go[0]), go_w(go[1]);
  plan.go = go_r.get();
  plan.go_write = go_w.get();
  PlannedCommand command;
  command.fill(launch, plan);
  plan.outliving = launch.group_outlives_leader;

  auto pid = Spawner::get().spawn(plan);
  if (!pid) return std::unexpected(pid.error());
  if (int err = exec_error(report_r, report_w); err != 0) {
    (void)reap(*pid, true);
    return std::unexpected(os_error_text(err));
  }
  return Spawned{*pid, std::move(out_r), std::move(err_r)};
}

// Children the runner did not start (a toolkit's helper processes, the web view's among them)
// would reach the program that an exec puts in our place, running or as zombies. Each one is
// pinned by a descriptor, signalled only once the kernel confirms it is still our unreaped
// child, and reaped, within `give_up`; one reaped by its own watcher meanwhile is left to it.
void end_other_children(std::chrono::steady_clock::time_point give_up) {
  std::vector<Fd> ours;
  for (std::uint32_t pid : read_child_pids("/", static_cast<std::uint32_t>(::getpid()))) {
    Fd pinned(open_pidfd(static_cast<pid_t>(pid)));
    if (!pinned.valid()) continue;
    siginfo_t info{};
    if (::waitid(kPidfdIdType, static_cast<id_t>(pinned.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    (void)::syscall(SYS_pidfd_send_signal, pinned.get(), SIGKILL, nullptr, 0);
    ours.push_back(std::move(pinned));
  }
  for (auto& child : ours) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(kPidfdIdType, static_cast<id_t>(child.get()), &info, WEXITED | WNOHANG) != 0) break;
      if (info.si_pid != 0) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ended{child.get(), POLLIN, 0};
      (void)::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }
}

// What the preparation is given: a web view's processes write what they hold and end well
// within it; one that does not is killed with the rest.
constexpr std::chrono::seconds kHelpersEnd{3};

std::mutex preparation_mutex;
ExecPreparation& exec_preparation() {
  static auto* prepare = new ExecPreparation;  // never destroyed: an exec may come during exit
  return *prepare;
}

}  // namespace

void set_exec_preparation(ExecPreparation prepare) {
  std::lock_guard lock(preparation_mutex);
  exec_preparation() = std::move(prepare);
}

std::size_t other_children_running() {
  std::set<pid_t> ours;
  {
    auto& groups = child_groups();
    std::lock_guard lock(groups.mutex);
    ours = groups.live;
    if (groups.guard.pid() > 0) ours.insert(groups.guard.pid());
  }
  std::size_t running = 0;
  for (std::uint32_t pid : read_child_pids("/", static_cast<std::uint32_t>(::getpid()))) {
    if (ours.contains(static_cast<pid_t>(pid))) continue;
    Fd pinned(open_pidfd(static_cast<pid_t>(pid)));
    if (!pinned.valid()) continue;
    siginfo_t info{};
    if (::waitid(kPidfdIdType, static_cast<id_t>(pinned.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    if (info.si_pid == 0) ++running;
  }
  return running;
}

bool wait_other_children(std::chrono::steady_clock::time_point by, const std::function<void()>& meanwhile) {
  for (;;) {
    if (other_children_running() == 0) return true;
    if (std::chrono::steady_clock::now() >= by) return false;
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_child_groups() {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  groups.closed = true;
  for (pid_t pid : groups.live) (void)signal_group_locked(groups, pid, SIGKILL);
  // Killed as whole groups already; the guard must not repeat it once the leaders are reaped.
  if (::getpid() == groups.owner) groups.guard.clear();
}

std::expected<void, std::string> start_detached(const ProcessSpec& launch) {
  ForkPlan plan;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd report_r(report[0]), report_w(report[1]);
  plan.report = report_w.get();
  PlannedCommand command;
  command.fill(launch, plan);
  {
    // Under the groups lock: the middle process is our child until it is reaped here, and an
    // exec in place must not find it.
    auto& groups = child_groups();
    std::lock_guard lock(groups.mutex);
    if (groups.closed) return std::unexpected(std::string("the application is exiting"));
    const pid_t middle = ::fork();
    if (middle == 0) detach_after_fork(plan);
    if (middle < 0) return std::unexpected(os_error_text(errno));
    int st = 0;
    while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (int err = exec_error(report_r, report_w); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

int exec_in_place(const char* path, char* const argv[]) {
  // A program that plainly cannot run costs no child (nor the web view's helpers).
  if (::access(path, X_OK) != 0) return errno;
  if (!hold_exit_signals()) return EINTR;
  ExecPreparation prepare;
  {
    std::lock_guard lock(preparation_mutex);
    prepare = exec_preparation();
  }
  if (prepare) prepare(std::chrono::steady_clock::now() + kHelpersEnd);
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  const bool was_closed = groups.closed;
  groups.closed = true;
  for (pid_t pid : groups.live) (void)signal_group_locked(groups, pid, SIGKILL);
  if (::getpid() == groups.owner) groups.guard.end();
  // A killed leader ends at once as a rule; one stuck in the kernel is left behind after a
  // bound rather than waited for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (auto it = groups.live.begin(); it != groups.live.end();) {
      const pid_t pid = *it;
      pid_t w;
      do {
        w = ::waitpid(pid, nullptr, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == 0) {
        ++it;
        continue;
      }
      groups.outliving.erase(pid);
      it = groups.live.erase(it);
      if (w == pid && groups.watch) groups.watch->reaped(pid);
    }
    if (groups.live.empty() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end_other_children(give_up);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path, argv);
  const int err = errno;
  groups.closed = was_closed;  // the next spawn starts a guard again
  release_exit_signals();
  return err;
}

void set_child_group_watch(ChildGroupWatch* watch) {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  groups.watch = watch;
  groups.guard.start_error = nullptr;
  if (watch) groups.guard.start_error = [watch] { return watch->guard_start_error(); };
}

std::size_t live_child_groups() {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  return groups.live.size();
}

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string exit_status_text(const ExitStatus& s) {
  if (s.signal != 0) {
    const char* abbrev = sigabbrev_np(s.signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", s.signal, abbrev) : fmt::format("signal: {}", s.signal);
  }
  auto u = static_cast<std::uint32_t>(s.code);
  if (u & 0x80000000u) return fmt::format("exit code: 0x{:x}", u);
  return fmt::format("exit code: {}", s.code);
}

std::string run_error_text(std::string_view step, const RunError& error) {
  return fmt::format("{}{}：{}", step, error.started ? "失败" : "启动失败", error.text);
}

std::ostream& operator<<(std::ostream& out, const RunError& error) { return out << error.text; }

std::expected<ProcessResult, RunError> run_process(const ProcessSpec& launch) {
  auto spawned = spawn_child(launch);
  if (!spawned) return std::unexpected(RunError{.started = false, .text = spawned.error()});
  const pid_t pid = spawned->pid;
  ProcessResult result;
  // Decoded as read, and bounded as text: the raw bytes are not kept, and an invalid byte
  // counts as the three of its replacement character, so no output makes a stream hold more
  // than its bound (twice that while the text grows).
  std::string* texts[2] = {&result.stdout_text, &result.stderr_text};
  text::LossyUtf8Stream decoders[2];
  std::string decoded;
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (launch.timeout) deadline = clock::now() + *launch.timeout;

  // Readable once the child ends: it is reaped then (its group killed first), so a member of
  // its group that holds our pipes open is not waited for. Without one, a look every 5 ms.
  Fd ended_fd(open_pidfd(pid));
  const bool capture = launch.output == OutputMode::capture;
  // Both pipes are read together so a child filling one of them never blocks.
  pollfd fds[3] = {{capture ? spawned->out.get() : -1, POLLIN, 0},
                   {capture ? spawned->err.get() : -1, POLLIN, 0},
                   {ended_fd.get(), POLLIN, 0}};
  int open_count = capture ? 2 : 0;
  std::optional<ExitStatus> status;
  // Once the leader is reaped: the pipes are read until then at most, whoever else holds them.
  std::optional<clock::time_point> drained_by;
  bool overflowed = false;
  char buf[65536];
  while (open_count > 0 || !status) {
    const auto now = clock::now();
    std::optional<clock::time_point> wake;
    if (!status && deadline && !result.timed_out) {
      if (now >= *deadline) {
        result.timed_out = true;
        (void)signal_group(pid, SIGKILL);
        continue;
      }
      wake = *deadline;
    }
    if (drained_by) {
      if (now >= *drained_by) break;
      wake = wake ? std::min(*wake, *drained_by) : *drained_by;
    }
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (!status && !ended_fd.valid()) wait_ms = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        decoded.clear();
        decoders[i].append(std::string_view(buf, static_cast<std::size_t>(r)), decoded);
        if (texts[i]->size() + decoded.size() + decoders[i].held() <= launch.max_output_bytes) {
          texts[i]->append(decoded);
          continue;
        }
        overflowed = true;
        if (!status) (void)signal_group(pid, SIGKILL);
        fds[0].fd = fds[1].fd = -1;
        open_count = 0;
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (!status && (!ended_fd.valid() || fds[2].revents)) {
      auto ended = reap(pid, false);
      if (!ended) {
        status = ExitStatus{-1, 0};
      } else if (*ended) {
        status = **ended;
      }
      if (status) {
        fds[2].fd = -1;
        drained_by = clock::now() + kOutputGrace;
      }
    }
  }
  if (!status) {
    auto ended = reap(pid, true);
    status = ended && *ended ? **ended : ExitStatus{-1, 0};
  }
  if (overflowed) {
    return std::unexpected(RunError{.started = true,
                                    .text = fmt::format("程序输出超过 {} 字节的上限，已结束（{}）", launch.max_output_bytes,
                                                        exit_status_text(*status))});
  }
  result.status = *status;
  for (int i = 0; i < 2; ++i) decoders[i].finish(*texts[i]);
  return result;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ProcessSpec& launch) {
  ProcessSpec s = launch;
  if (s.output == OutputMode::capture) s.output = OutputMode::discard;
  auto spawned = spawn_child(s);
  if (!spawned) return std::unexpected(spawned.error());
  return ChildProcess(spawned->pid);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), exited_(std::move(o.exited_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  pid_ = std::exchange(o.pid_, -1);
  exited_ = std::move(o.exited_);
  return *this;
}

ChildProcess::~ChildProcess() = default;

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (exited_) return exited_;
  if (pid_ < 0) return std::unexpected(os_error_text(ECHILD));
  auto ended = reap(pid_, false);
  if (!ended) {
    if (ended.error() != ECHILD) return std::unexpected(os_error_text(ended.error()));
    exited_ = ExitStatus{-1, 0};  // reaped elsewhere: it has ended
    return exited_;
  }
  if (*ended) exited_ = **ended;
  return exited_;
}

std::expected<void, std::string> ChildProcess::kill_group() {
  // Once reaped, the number is no longer ours to signal.
  if (pid_ < 0 || exited_) return {};
  if (int err = signal_group(pid_, SIGKILL); err != 0 && err != ESRCH) return std::unexpected(os_error_text(err));
  return {};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (exited_) return *exited_;
  auto ended = reap(pid_, true);
  if (!ended) {
    if (ended.error() != ECHILD) return std::unexpected(os_error_text(ended.error()));
    exited_ = ExitStatus{-1, 0};
    return *exited_;
  }
  exited_ = **ended;
  return *exited_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    if (std::chrono::steady_clock::now() >= end) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kembry::platform
