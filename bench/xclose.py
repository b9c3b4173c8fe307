"""Start-up timing: from spawning the program to its exit after a close request.

The close request (WM_DELETE_WINDOW) is sent once the program's top-level
window shows its first frame (the first damage that is not the server's plain
background fill); it is answered only from the main loop, so the time to exit
covers start-up, reading the station file, the first frame and the teardown
that the close starts.
"""

import os
import select
import subprocess
import time

from Xlib import X, Xatom, display, protocol
from Xlib.ext import damage


class Closer:
    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.wm_protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.display.intern_atom("WM_DELETE_WINDOW")
        self.net_wm_pid = self.display.intern_atom("_NET_WM_PID")
        self.display.damage_query_version()  # the server ignores a client that skips this
        self.display.sync()

    def _pid_of(self, window):
        try:
            prop = window.get_full_property(self.net_wm_pid, Xatom.CARDINAL)
        except Exception:  # the window may be gone already
            return None
        return prop.value[0] if prop and len(prop.value) else None

    def _find_window(self, pid):
        for window in self.root.query_tree().children:
            owner = self._pid_of(window)
            if owner is not None and (pid is None or owner == pid):
                try:
                    if window.get_attributes().map_state == X.IsViewable:
                        return window
                except Exception:
                    pass
        return None

    def _drain(self):
        while self.display.pending_events():
            self.display.next_event()

    def close(self, window):
        event = protocol.event.ClientMessage(
            window=window, client_type=self.wm_protocols,
            data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.display.flush()

    def _painted(self, window):
        # The prompt runs across the top: a frame of GTK's has more than one
        # colour there, the server's background fill has one.
        try:
            width = window.get_geometry().width
            data = window.get_image(0, 0, width, 24, X.ZPixmap, 0xFFFFFFFF).data
        except Exception:
            return False
        return len({data[i:i + 4] for i in range(0, len(data), 4)}) > 1

    def time_run(self, argv, cwd, env=None, timeout=120.0, any_window=False, probe=None):
        """Returns seconds to (mapped window, first frame, exit).

        probe(pid), if given, runs at the first frame, before the close.
        any_window: take the first window of any process, for a program
        started under a wrapper (perf, valgrind) whose pid is not the window's.
        """
        self._drain()
        start = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        mapped = painted = None
        window = watch = None
        try:
            fd = self.display.fileno()
            while painted is None:
                if time.monotonic() - start > timeout:
                    raise TimeoutError("no frame from %s" % argv[0])
                if proc.poll() is not None:
                    raise RuntimeError("%s exited before its first frame" % argv[0])
                select.select([fd], [], [], 0.002)
                saw_map = saw_damage = False
                while self.display.pending_events():
                    event = self.display.next_event()
                    if event.type == X.MapNotify:
                        saw_map = True
                    elif type(event).__name__ == "DamageNotify":
                        saw_damage = True
                if window is None and (saw_map or time.monotonic() - start > 0.05):
                    window = self._find_window(None if any_window else proc.pid)
                    if window is not None:
                        mapped = time.monotonic() - start
                        # Goes with the window: never destroyed by hand.
                        watch = window.damage_create(damage.DamageReportNonEmpty)
                        saw_damage = True  # it may have drawn before the watch began
                if window is not None and saw_damage:
                    self.display.damage_subtract(watch)
                    if self._painted(window):
                        painted = time.monotonic() - start
                        if probe is not None:
                            probe(proc.pid)
                        self.close(window)
            proc.wait(timeout=max(1.0, timeout - (time.monotonic() - start)))
            return mapped, painted, time.monotonic() - start
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
