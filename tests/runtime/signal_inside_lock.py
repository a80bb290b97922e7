# Runs the server script as its command line does, with the lock of the running answers replaced by
# one that raises SIGTERM the first time the event loop's thread holds it: a stop signal arriving
# at the worst moment for a handler that would wait for that lock.
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "runtime"))
import server  # noqa: E402


class SignalWhileHeld:
    def __init__(self, lock):
        self.lock = lock
        self.armed = True

    def __enter__(self):
        self.lock.acquire()
        if self.armed and threading.current_thread() is threading.main_thread():
            self.armed = False
            print("[test] SIGTERM while the lock is held", flush=True)
            signal.raise_signal(signal.SIGTERM)  # a Python handler runs before this returns
            print("[test] the signal handler returned", flush=True)
        return self

    def __exit__(self, *exc):
        self.lock.release()


server.active_stops_lock = SignalWhileHeld(server.active_stops_lock)
server.serve(sys.argv[1:])
