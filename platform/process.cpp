#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace kembry::platform {
namespace {

using Fd = UniqueFd;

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

std::expected<Spawned, std::string> spawn_child(const ProcessSpec& launch) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Fd out_r, out_w, err_r, err_w, sink;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (launch.output == OutputMode::capture) {
    int p1[2], p2[2];
    if (pipe2(p1, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    out_r = Fd(p1[0]);
    out_w = Fd(p1[1]);
    if (pipe2(p2, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    err_r = Fd(p2[0]);
    err_w = Fd(p2[1]);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  } else {
    const char* target = "/dev/null";
    int flags = O_WRONLY;
    std::string file;
    if (launch.output == OutputMode::file) {
      file = launch.output_file.native();
      target = file.c_str();
      flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    }
    int fd = ::open(target, flags, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    sink = Fd(fd);
    posix_spawn_file_actions_adddup2(&fa, sink.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, sink.get(), 2);
  }
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd->c_str());
  // A descriptor some library opened without close-on-exec must not leak into a model server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Own process group; default signal handling and an empty mask, whatever the parent set.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(launch.program);
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(launch);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = launch.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, launch.program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, launch.program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return Spawned{pid, std::move(out_r), std::move(err_r)};
}

}  // namespace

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

std::expected<ProcessResult, std::string> run_process(const ProcessSpec& launch) {
  auto spawned = spawn_child(launch);
  if (!spawned) return std::unexpected(spawned.error());
  ProcessResult result;
  std::string out_bytes, err_bytes;
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (launch.timeout) deadline = clock::now() + *launch.timeout;

  if (launch.output == OutputMode::capture) {
    // Read both pipes together so a child filling one of them never blocks.
    pollfd fds[2] = {{spawned->out.get(), POLLIN, 0}, {spawned->err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      int wait_ms = -1;
      if (deadline && !result.timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        if (left <= 0) {
          result.timed_out = true;
          ::kill(-spawned->pid, SIGKILL);
          continue;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      int n = ::poll(fds, 2, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  // Output is closed (or not captured); the child may still run.
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(spawned->pid, &st, deadline && !result.timed_out ? WNOHANG : 0);
    if (w == spawned->pid) {
      result.status = decode_wait_status(st);
      break;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      result.status = {-1, 0};
      break;
    }
    if (clock::now() >= *deadline) {
      result.timed_out = true;
      ::kill(-spawned->pid, SIGKILL);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (result.timed_out) ::kill(-spawned->pid, SIGKILL);  // stragglers of the group
  result.stdout_text = text::lossy_utf8(out_bytes);
  result.stderr_text = text::lossy_utf8(err_bytes);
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
  int st = 0;
  pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == 0) return std::optional<ExitStatus>{};
  if (w == pid_) {
    exited_ = decode_wait_status(st);
    return exited_;
  }
  if (errno == ECHILD) {  // reaped elsewhere: it has ended
    exited_ = ExitStatus{-1, 0};
    return exited_;
  }
  return std::unexpected(os_error_text(errno));
}

std::expected<void, std::string> ChildProcess::kill_group() {
  if (pid_ < 0) return {};
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    int e = errno;
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error_text(e));
  }
  return {};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (exited_) return *exited_;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, 0);
    if (w == pid_) {
      exited_ = decode_wait_status(st);
      return *exited_;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == ECHILD) {
      exited_ = ExitStatus{-1, 0};
      return *exited_;
    }
    return std::unexpected(os_error_text(errno));
  }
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
