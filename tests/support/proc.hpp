#pragma once
#include <sys/types.h>

namespace kembry::test {
// True while the process runs; a zombie (killed, not yet reaped by its new parent) has ended.
bool process_running(pid_t pid);
// True while any process of the group runs (zombies do not count).
bool process_group_running(pid_t pgid);
}
