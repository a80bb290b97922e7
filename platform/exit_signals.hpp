#pragma once
// SIGINT, SIGTERM and SIGHUP of the application (`invoke` takes them with sigwait instead). One
// handler records them and makes a descriptor readable, which the shell watches to end through
// its exit path. A signal that arrives while the program restarts is not lost: from the moment
// the restart holds them until the exec it stays pending, blocked, and the new image takes it
// as soon as it installs the handler.
namespace kembry::platform {

// Installs the handler, then unblocks the signals in the calling thread (an exec from a
// restart leaves them blocked, maybe pending). Once, on the main thread, before any other
// thread starts. Returns a descriptor that is readable once an exit signal arrived; -1 when
// none could be made.
int watch_exit_signals();

// Before an exec in place, on the thread that execs: from now on an exit signal, on whatever
// thread it lands, ends up pending on this one and reaches the new image. False when one had
// arrived already; the program is to end then rather than exec.
bool hold_exit_signals();

// After an exec that failed: what was held is taken by the handler now.
void release_exit_signals();

}  // namespace kembry::platform
