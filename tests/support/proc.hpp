#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kembry::test {
// True while the process runs; a zombie (killed, not yet reaped by its new parent) has ended.
bool process_running(pid_t pid);
// True while any process of the group runs (zombies do not count).
bool process_group_running(pid_t pgid);

struct ChildOf {
  pid_t pid = 0;
  std::string name;  // the kernel's short name
  char state = 0;    // 'Z': ended, not reaped
};
// Every child of `parent`, zombies included.
std::vector<ChildOf> children_of(pid_t parent);
}
