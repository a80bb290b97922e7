#include "platform/child_guard.hpp"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace kembry::platform {
namespace {

enum Op : std::int32_t { kAdd = 1, kDrop = 2, kClear = 3 };

struct Message {
  std::int32_t op;
  std::int32_t group;
};

// The guard itself. It is a fork of a process that may run many threads, so from here on only
// async-signal-safe calls: no allocation, no locks, no stdio.
[[noreturn]] void guard_main(int fd, pid_t* table, std::size_t count) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // only SIGKILL ends it early; the handlers it inherited never run
  ::setpgid(0, 0);                            // out of reach of signals meant for our group
  ::prctl(PR_SET_NAME, "kembry-guard", 0, 0, 0);
  // Nothing else of ours may stay open here: a child's output pipe would never end, the
  // instance lock would outlive us.
  if (fd > 0) ::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);

  Message m{};
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof m) continue;
    have = 0;
    if (m.op == kClear) {
      count = 0;
    } else if (m.op == kAdd && m.group > 1 && count < ChildGuard::kMaxGroups) {
      table[count++] = m.group;
    } else if (m.op == kDrop) {
      for (std::size_t i = 0; i < count; ++i) {
        if (table[i] == m.group) {
          table[i] = table[--count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-table[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

int ChildGuard::ensure(const std::set<pid_t>& live) {
  if (pid_ > 0) return 0;
  if (start_error) {
    if (int err = start_error(); err != 0) return err;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  // Filled before the fork: the guard may not allocate.
  std::array<pid_t, kMaxGroups> table{};
  std::size_t count = 0;
  for (pid_t group : live) {
    if (count == table.size()) break;
    table[count++] = group;
  }
  pid_t pid = ::fork();
  if (pid == 0) guard_main(sv[1], table.data(), count);
  int err = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return err;
  }
  pid_ = pid;
  fd_ = sv[0];
  ++generation_;
  return 0;
}

int ChildGuard::renew(const std::set<pid_t>& live) {
  end();
  return ensure(live);
}

bool ChildGuard::send(int op, pid_t group) {
  if (fd_ < 0) return false;
  Message m{op, static_cast<std::int32_t>(group)};
  const char* at = reinterpret_cast<const char*>(&m);
  std::size_t left = sizeof m;
  while (left > 0) {
    // Never blocks: a guard that stopped reading is replaced rather than waited for.
    ssize_t n = ::send(fd_, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void ChildGuard::end() {
  if (pid_ > 0) {
    // Our own unreaped child: the pid is still ours to signal.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
  pid_ = -1;
  fd_ = -1;
}

bool ChildGuard::add(pid_t group, const std::set<pid_t>& live) {
  if (send(kAdd, group)) return true;
  // Gone or stuck (something killed or stopped it): a new one learns the whole set.
  return renew(live) == 0;
}

void ChildGuard::drop(pid_t group, const std::set<pid_t>& live) {
  if (pid_ <= 0 || send(kDrop, group)) return;
  (void)renew(live);
}

void ChildGuard::clear() {
  if (pid_ <= 0) return;
  if (!send(kClear, 0)) end();
}

}  // namespace kembry::platform
