"""Drives the real kaldo-sumra binary the way a person and a desktop do.

The program is found on the accessibility bus, typed into and clicked through
it, and closed with the window manager's WM_DELETE_WINDOW message. Every wait
has a deadline that only catches hangs.
"""

import contextlib
import ctypes
import os
import select
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import pyatspi
from gi.repository import GLib
from Xlib import X, Xatom, display as xdisplay
from Xlib.protocol import event as xevent

BINARY = os.environ.get("KALDO_BINARY", "")
TITLE = "KALDO Sumra"
STATION_FILE = "KALDO.sumra"
PARSE_FAILED = "Failed to parse the XML file\n"
# Generous: a deadline here means something hangs, not that it is slow.
TIMEOUT = float(os.environ.get("KALDO_E2E_TIMEOUT", "60"))


def dispatch_bus_events():
    """Lets the accessibility library take in the signals it has been sent:
    without them its view of which programs run and what their windows hold
    goes stale."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_for(predicate, what, timeout=TIMEOUT, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        dispatch_bus_events()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def program_environment(**changes):
    env = dict(os.environ)
    # The accessibility bridge must load; the C locale gives point decimals.
    for name in ("NO_AT_BRIDGE", "GTK_A11Y", "GTK_MODULES"):
        env.pop(name, None)
    env.update(LC_ALL="C.UTF-8", GSETTINGS_BACKEND="memory")
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def file_state(path):
    """What a rewrite would change: content, inode and modification time."""
    info = os.stat(path)
    return (read_bytes(path), info.st_ino, info.st_mtime_ns)


def stations_in(path):
    """(uri, location, lat, lon) for each station element, in file order."""
    root = ET.parse(path).getroot()
    result = []
    for station in root.findall("station"):
        location = station.find("location")
        result.append((station.get("uri"), location.text, location.get("lat"),
                       location.get("lon")))
    return result


def write_station_file(path, urls):
    root = ET.Element("sumra", version="1.2.0")
    for url in urls:
        station = ET.SubElement(root, "station", uri=url)
        location = ET.SubElement(station, "location", lat="0.000000", lon="0.000000")
        location.text = "Unknown Location"
        ET.SubElement(station, "stream").text = url
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


# --- inotify, to see whether anything touches a directory -------------------

IN_ACCESS, IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x1, 0x2, 0x4, 0x8
IN_OPEN, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x20, 0x40, 0x80, 0x100, 0x200
WRITES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
READS = IN_OPEN | IN_ACCESS


class DirectoryWatch:
    """Records every open, read and change of the entries of one directory."""

    def __init__(self, path, mask=READS | WRITES):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def events(self):
        """(mask, name) of the events since the last call."""
        found = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                found.append((mask, os.fsdecode(name)))
                offset += 16 + length

    def close(self):
        os.close(self.fd)


# --- the X side: what the window manager sees and does ----------------------


def _toplevels_of(disp, pid):
    """The titled windows of a process; its other windows (the toolkit's
    client leader, for one) carry its pid too."""
    pid_atom = disp.intern_atom("_NET_WM_PID")
    name_atom = disp.intern_atom("_NET_WM_NAME")
    found = []
    stack = [disp.screen().root]
    while stack:
        window = stack.pop()
        try:
            prop = window.get_full_property(pid_atom, X.AnyPropertyType)
            name = window.get_full_property(name_atom, X.AnyPropertyType)
            children = window.query_tree().children
        except Exception:  # gone meanwhile
            continue
        if (prop is not None and prop.value and prop.value[0] == pid and name is not None
                and bytes(name.value).decode("utf-8", "replace") == TITLE):
            found.append(window)
        stack.extend(children)
    return found


def x_window_of(pid):
    """The program's top-level X window: (display, window)."""
    disp = xdisplay.Display()
    windows = wait_for(lambda: _toplevels_of(disp, pid), f"the X window of {pid}")
    assert len(windows) == 1, windows
    return disp, windows[0]


def send_delete_window(pid):
    """What a window manager does when the user clicks the close button.
    False when the process has no window (left) to close."""
    disp = xdisplay.Display()
    windows = _toplevels_of(disp, pid)
    if not windows:
        disp.close()
        return False
    window = windows[0]
    protocols = disp.intern_atom("WM_PROTOCOLS")
    delete = disp.intern_atom("WM_DELETE_WINDOW")
    message = xevent.ClientMessage(window=window, client_type=protocols,
                                   data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    disp.sync()
    disp.close()
    return True


def window_geometry(pid):
    """(x, y, width, height) of the top-level window on the root window."""
    disp, window = x_window_of(pid)
    geometry = window.get_geometry()
    origin = window.translate_coords(disp.screen().root, 0, 0)
    disp.close()
    return (-origin.x, -origin.y, geometry.width, geometry.height)


def screen_size():
    disp = xdisplay.Display()
    screen = disp.screen()
    size = (screen.width_in_pixels, screen.height_in_pixels)
    disp.close()
    return size


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=TIMEOUT)


class ClipboardOwner:
    """Holds text on the X clipboard and hands it to whoever pastes it, the
    way a browser or a terminal does after a copy, until closed."""

    def __init__(self, text):
        self._data = text.encode("utf-8")
        self._disp = xdisplay.Display()
        atom = self._disp.intern_atom
        self._clipboard = atom("CLIPBOARD")
        self._targets = atom("TARGETS")
        self._utf8 = atom("UTF8_STRING")
        self._texts = {self._utf8, atom("STRING"), atom("TEXT"), atom("text/plain;charset=utf-8"),
                       atom("text/plain")}
        self._window = self._disp.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self._window.set_selection_owner(self._clipboard, X.CurrentTime)
        self._disp.sync()
        if self._disp.get_selection_owner(self._clipboard) != self._window:
            raise AssertionError("could not take the X clipboard")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            if not self._disp.pending_events():
                select.select([self._disp], [], [], 0.1)
                continue
            request = self._disp.next_event()
            if request.type != X.SelectionRequest:
                continue
            prop = request.property or request.target
            if request.target == self._targets:
                request.requestor.change_property(
                    prop, Xatom.ATOM, 32, [self._targets, *sorted(self._texts)])
            elif request.target in self._texts:
                kind = self._utf8 if request.target != Xatom.STRING else Xatom.STRING
                request.requestor.change_property(prop, kind, 8, self._data)
            else:
                prop = X.NONE
            reply = xevent.SelectionNotify(time=request.time, requestor=request.requestor,
                                           selection=request.selection, target=request.target,
                                           property=prop)
            request.requestor.send_event(reply)
            self._disp.flush()

    def close(self):
        self._stop.set()
        self._thread.join(TIMEOUT)
        self._window.destroy()
        self._disp.close()


# --- the accessibility side: what a person sees and does --------------------


def _children(node):
    try:
        return [child for child in node if child is not None]
    except Exception:
        return []


def descendants(node):
    for child in _children(node):
        yield child
        yield from descendants(child)


def role(node):
    return node.getRoleName()


def extents(node):
    """(x, y, width, height) on the screen."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (box.x, box.y, box.width, box.height)


def centre(node):
    x, y, w, h = extents(node)
    return (x + w // 2, y + h // 2)


def click(node):
    node.queryAction().doAction(0)


def stacks_of(pid):
    """The threads' stacks of a process that hangs, when gdb is at hand."""
    if shutil.which("gdb") is None:
        return ""
    result = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                            capture_output=True, text=True, timeout=TIMEOUT)
    return result.stdout


class Program:
    """One run of the binary in a working directory of the test's choosing."""

    def __init__(self, workdir, args=(), env=None, command=None):
        self.workdir = workdir
        self._logs = tempfile.TemporaryDirectory(prefix="kaldo-e2e-log-")
        self.stdout_path = os.path.join(self._logs.name, "stdout")
        self.stderr_path = os.path.join(self._logs.name, "stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                command or [BINARY, *args], cwd=workdir, stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, env=env if env is not None else program_environment())
        self.pid = self.process.pid
        self._app = None

    # What it printed.
    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_output(self, text):
        return wait_for(lambda: text in self.stdout(), f"{text!r} on stdout")

    # Its window on the accessibility bus.
    def _find_app(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended early ({self.process.returncode}): "
                                 f"{self.stderr()}")
        desktop = pyatspi.Registry.getDesktop(0)
        for app in _children(desktop):
            try:
                if app.get_process_id() != self.pid:
                    continue
            except Exception:
                continue
            if any(role(w) == "frame" and w.name == TITLE for w in _children(app)):
                return app
        return None

    def app(self):
        if self._app is None:
            self._app = wait_for(self._find_app, f"the window of process {self.pid}")
        return self._app

    def frames(self):
        return [w for w in _children(self.app()) if role(w) == "frame"]

    def frame(self):
        frames = [w for w in self.frames() if w.name == TITLE]
        assert len(frames) == 1, frames
        return frames[0]

    def _one(self, predicate, what):
        found = [n for n in descendants(self.frame()) if predicate(n)]
        assert len(found) == 1, f"{len(found)} {what}"
        return found[0]

    def entry(self):
        return self._one(lambda n: role(n) == "text", "text entries")

    def add_button(self):
        return self._one(lambda n: role(n) == "push button" and n.name == "Add Stream",
                         "Add Stream buttons")

    def rows(self):
        """[(play, stop)] of the station rows, top to bottom."""
        rows = []
        for node in descendants(self.frame()):
            buttons = _children(node)
            if [(role(b), b.name) for b in buttons] == [("push button", "Play"),
                                                        ("push button", "Stop")]:
                rows.append((buttons[0], buttons[1]))
        return rows

    def stray_station_buttons(self):
        """Play and Stop buttons anywhere, paired into rows or not."""
        return [n for n in descendants(self.frame())
                if role(n) == "push button" and n.name in ("Play", "Stop")]

    def wait_rows(self, count):
        """The rows once there are at least `count`: the test checks how many.
        While the program builds its rows, a node listed a moment ago can be
        gone when it is read: the tree is not there yet."""
        def enough():
            try:
                return len(self.rows()) >= count
            except GLib.GError as error:
                if "does not exist" not in str(error):
                    raise
                return False
        wait_for(enough, f"{count} station rows")
        return self.rows()

    def entry_text(self):
        return self.entry().queryText().getText(0, -1)

    def type_url(self, text):
        entry = self.entry()
        entry.queryEditableText().setTextContents(text)
        wait_for(lambda: self.entry_text() == text, "the entry to hold the URL")

    def paste_url(self, text):
        """Into the emptied entry with Ctrl+V, from the X clipboard."""
        self.entry().queryEditableText().setTextContents("")
        wait_for(lambda: self.entry_text() == "", "the entry to be empty")
        owner = ClipboardOwner(text)
        try:
            x, y = centre(self.entry())
            xdotool("mousemove", "--sync", x, y, "click", "1")
            xdotool("key", "ctrl+v")
            wait_for(lambda: self.entry_text() == text, "the entry to hold the pasted text")
        finally:
            owner.close()

    def add_station(self, url, paste=False):
        before = len(self.rows())
        if paste:
            self.paste_url(url)
        else:
            self.type_url(url)
        click(self.add_button())
        rows = self.wait_rows(before + 1)
        assert len(rows) == before + 1, f"{len(rows)} rows after adding to {before}"
        return rows

    # Ending it.
    def close(self):
        x_window_of(self.pid)[0].close()
        assert send_delete_window(self.pid), f"process {self.pid} has no window to close"
        return self.wait_exit()

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process {self.pid} did not end\n{stacks_of(self.pid)}") from None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(TIMEOUT)
        self._logs.cleanup()


class ProgramTestCase(unittest.TestCase):
    """Gives each test a scratch working directory and ends what it starts."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail(f"KALDO_BINARY is not an executable: {BINARY!r}")
        self.workdir = tempfile.mkdtemp(prefix="kaldo-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def start(self, workdir=None, args=(), env=None, command=None):
        program = Program(workdir or self.workdir, args, env, command)
        self.addCleanup(program.kill)
        program.app()
        return program

    def path(self, name=STATION_FILE):
        return os.path.join(self.workdir, name)

    def assertClosesCleanly(self, program):
        self.assertEqual(program.close(), 0, program.stderr())


@contextlib.contextmanager
def watching(path, mask=READS | WRITES):
    watch = DirectoryWatch(path, mask)
    try:
        yield watch
    finally:
        watch.close()
