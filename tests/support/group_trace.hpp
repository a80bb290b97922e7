#pragma once
// The order of what happens to child groups, told by the process runner as it happens:
//   'r'  a signal to the group while its leader runs
//   'e'  a signal after the leader's end was seen, before it is reaped
//   'x'  the leader reaped
//   'F'  a signal once the leader was reaped. From the reap on, the number is free for anyone:
//        the trace takes every reap as the moment a foreign group takes it, so such a signal
//        would have hit that group.
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/process.hpp"

namespace kembry::test {

class GroupTrace final : public platform::ChildGroupWatch {
 public:
  GroupTrace() { platform::set_child_group_watch(this); }
  ~GroupTrace() override { platform::set_child_group_watch(nullptr); }
  GroupTrace(const GroupTrace&) = delete;
  GroupTrace& operator=(const GroupTrace&) = delete;

  void signalling(pid_t group) override {
    // The kernel's own view at this moment, not the runner's.
    siginfo_t info{};
    char what = 'F';
    if (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      what = info.si_pid == group ? 'e' : 'r';
    }
    std::lock_guard lock(mutex_);
    if (reaped_.contains(group)) what = 'F';
    traces_[group] += what;
  }
  void reaped(pid_t leader) override {
    std::lock_guard lock(mutex_);
    reaped_.insert(leader);
    traces_[leader] += 'x';
  }

  // Everything that happened to `leader`'s group, in order; repeated signals count once.
  std::string of(pid_t leader) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (char c : traces_[leader]) {
      if (out.empty() || out.back() != c) out += c;
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, std::string> traces_;
  std::set<pid_t> reaped_;
};

}  // namespace kembry::test
