#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kembry::platform {
namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> received{0};
std::atomic<pid_t> holder{0};  // the thread that is about to exec; 0: none
std::atomic<int> notify_fd{-1};
sigset_t mask_before_hold;  // the holder's, put back by a release

sigset_t exit_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kExitSignals) sigaddset(&set, s);
  return set;
}

extern "C" void on_exit_signal(int sig) {
  const int saved = errno;
  int none = 0;
  received.compare_exchange_strong(none, sig);
  if (int fd = notify_fd.load(); fd >= 0) (void)!::write(fd, "x", 1);
  // Recorded first, then the holder read: a hold that began meanwhile either sees the record
  // or is seen here. The holder blocks the signals, so this never runs on it.
  if (pid_t to = holder.load(); to > 0) ::syscall(SYS_tgkill, ::getpid(), to, sig);
  errno = saved;
}

}  // namespace

int watch_exit_signals() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) notify_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int s : kExitSignals) ::sigaction(s, &action, nullptr);
  sigset_t set = exit_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return fds[0];
}

bool hold_exit_signals() {
  const pid_t self = static_cast<pid_t>(::gettid());
  if (holder.load() == self) return true;
  sigset_t set = exit_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &mask_before_hold);
  holder.store(self);
  if (received.load() == 0) return true;
  release_exit_signals();
  return false;
}

void release_exit_signals() {
  if (holder.load() != static_cast<pid_t>(::gettid())) return;
  holder.store(0);
  ::pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

}  // namespace kembry::platform
