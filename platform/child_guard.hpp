#pragma once
// The parent-death signal reaches only a direct child; whatever that child started (a launcher
// script's real server, a tool's helper) would outlive a SIGKILL of ours. The guard is a small
// forked copy of this process, in a group of its own, that is told each child group when it
// starts and when its leader is reaped, and kills every group still listed once our end of its
// socket closes: when this process dies, by any means, or execs.
//
// A group is listed only while its leader is unreaped, so its number cannot belong to anyone
// else meanwhile; the guard kills nothing it was not told about.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

namespace kembry::platform {

class ChildGuard {
 public:
  // More live groups than this and a spawn is refused: the guard's table has a fixed size,
  // since it may only call async-signal-safe functions.
  static constexpr std::size_t kMaxGroups = 4096;

  // Every call is made under one lock of the caller, so the guard hears of a group's start
  // and end in their real order. `live` is the caller's whole current set, used when the guard
  // has to be (re)started. False when no guard could be made to know the group.
  bool add(pid_t group, const std::set<pid_t>& live);
  void drop(pid_t group, const std::set<pid_t>& live);
  // Every group was killed by the exit path; the guard has nothing left to do.
  void clear();
  // Starts the guard when none runs yet; an errno value on failure, else 0.
  int ensure(const std::set<pid_t>& live);
  // The guard died (or must be replaced): it is reaped and a new one learns the whole set.
  int renew(const std::set<pid_t>& live);
  // Ends and reaps the guard; nothing is left listed with anyone.
  void end();

  // The current guard, for whoever watches it; -1 when none runs. The generation changes
  // with every guard started.
  pid_t pid() const { return pid_; }
  std::uint64_t generation() const { return generation_; }

  // Tests only: asked before each start; an errno value fails it.
  std::function<int()> start_error;

 private:
  bool send(int op, pid_t group);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint64_t generation_ = 0;
};

}  // namespace kembry::platform
