"""The window as a person meets it: input through XTest, and how long the
window keeps an X client waiting.

An X client sends the window _NET_WM_PING every few milliseconds; GDK answers
each one from the main loop, so a ping's wait is what remains of whatever the
main loop was doing when it came: the handling of a click, a frame's layout
and painting. The longest wait after an input is the window's work for it, as
far as anyone outside can tell; the same for any GTK program (Goodvibes
answers the same way).
"""

import os
import select
import subprocess
import time

from Xlib import X, XK, Xatom, display, protocol
from Xlib.ext import xtest


class Outside:
    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        # GDK sends its answers to the root window.
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.wm_protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.net_wm_ping = self.display.intern_atom("_NET_WM_PING")
        self.net_wm_pid = self.display.intern_atom("_NET_WM_PID")
        self.display.sync()
        self.sequence = 0

    # -- windows -----------------------------------------------------------

    def _window_of(self, pid):
        for window in self.root.query_tree().children:
            try:
                prop = window.get_full_property(self.net_wm_pid, Xatom.CARDINAL)
                if prop and len(prop.value) and prop.value[0] == pid and \
                        window.get_attributes().map_state == X.IsViewable:
                    return window
            except Exception:
                pass
        return None

    def start(self, argv, cwd, env, timeout=120.0):
        """Starts a program and returns (process, window) once its window
        answers pings, with the keyboard focus and the pointer in it."""
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        window = None
        while window is None:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("no window from %s" % argv[0])
            time.sleep(0.05)
            window = self._window_of(proc.pid)
        # Answering a ping means the start-up is over and the loop runs.
        while self.longest_wait(window, 0.3, 0.01) > 0.05:
            if time.monotonic() > deadline:
                raise RuntimeError("%s keeps the main loop busy" % argv[0])
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        geometry = window.get_geometry()
        self.move(geometry.x + geometry.width // 2, geometry.y + geometry.height - 5)
        self.display.sync()
        time.sleep(0.3)
        return proc, window

    def resize(self, window, width, height):
        window.configure(width=width, height=height)
        self.display.sync()

    # -- input -------------------------------------------------------------

    def _keycode(self, name):
        return self.display.keysym_to_keycode(XK.string_to_keysym(name))

    def key(self, name, *modifiers):
        """Presses and lets go of a key, with modifiers held."""
        def act():
            for modifier in modifiers:
                xtest.fake_input(self.display, X.KeyPress, self._keycode(modifier))
            xtest.fake_input(self.display, X.KeyPress, self._keycode(name))
            xtest.fake_input(self.display, X.KeyRelease, self._keycode(name))
            for modifier in reversed(modifiers):
                xtest.fake_input(self.display, X.KeyRelease, self._keycode(modifier))
        return act

    def move(self, x, y):
        xtest.fake_input(self.display, X.MotionNotify, x=int(x), y=int(y))

    def mover(self, x, y):
        return lambda: self.move(x, y)

    def button(self, down):
        kind = X.ButtonPress if down else X.ButtonRelease
        return lambda: xtest.fake_input(self.display, kind, 1)

    # -- pings -------------------------------------------------------------

    def _ping(self, window):
        self.sequence += 1
        event = protocol.event.ClientMessage(
            window=window, client_type=self.wm_protocols,
            data=(32, [self.net_wm_ping, self.sequence, window.id, 0, 0]))
        window.send_event(event, event_mask=0)
        self.display.flush()
        return self.sequence

    def run(self, window, script, interval, tail, give_up=30.0, on_tick=None):
        """Plays the script, a list of (seconds from start, action), pinging
        the window every `interval` seconds until `tail` seconds after the
        last action; on_tick(seconds from start), if given, is called between
        pings. Returns the pings as (sent, waited) and the times the actions
        were done, all in seconds from the start."""
        fd = self.display.fileno()
        start = time.monotonic()
        end = start + (script[-1][0] if script else 0) + tail
        next_ping = start
        step = 0
        sent = {}
        pings = []
        done_at = []
        while True:
            now = time.monotonic()
            while step < len(script) and now >= start + script[step][0]:
                script[step][1]()
                self.display.flush()
                done_at.append(time.monotonic() - start)
                step += 1
            if now >= next_ping and now < end:
                sent[self._ping(window)] = now
                next_ping = max(next_ping + interval, now + interval / 2)
            if on_tick is not None:
                on_tick(now - start)
            if now >= end and (not sent or now > end + give_up):
                break
            wake = min([next_ping] + ([start + script[step][0]] if step < len(script) else []))
            select.select([fd], [], [], max(0.0, min(wake - time.monotonic(), 0.05)))
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type != X.ClientMessage or event.client_type != self.wm_protocols:
                    continue
                data = event.data[1]
                if data[0] != self.net_wm_ping or data[1] not in sent:
                    continue
                at = sent.pop(data[1])
                pings.append((at - start, time.monotonic() - at))
        # A ping never answered waited for the whole run.
        now = time.monotonic()
        pings.extend((at - start, now - at) for at in sent.values())
        return sorted(pings), done_at

    def longest_wait(self, window, seconds, interval):
        pings, _ = self.run(window, [], interval, seconds)
        return max((wait for _, wait in pings), default=float("inf"))


def waits_after_each(pings, done_at, until):
    """The longest wait of the pings sent from each action to the next (the
    last one's until `until` seconds after it)."""
    result = []
    for i, at in enumerate(done_at):
        stop = done_at[i + 1] if i + 1 < len(done_at) else at + until
        result.append(max((wait for sent, wait in pings if at <= sent < stop), default=0.0))
    return result


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
