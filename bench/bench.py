"""The benchmark: every goal side by side with its reference, in one run.

Run by bench/run inside the sound lab and a private display; prints one
table of ratios (and writes it as Markdown with --results).
"""

import argparse
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np

from xclose import Closer

RATE = 44100
BLOCK = RATE // 100  # 10 ms


# --------------------------------------------------------------------------
# Station files and processes

def write_station_file(directory, urls):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "KALDO.sumra"), "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<sumra version="1.2.0">\n')
        for url in urls:
            out.write('  <station uri="%s">\n'
                      '    <location lat="0.000000" lon="0.000000">Unknown Location</location>\n'
                      '    <stream>%s</stream>\n  </station>\n' % (url, url))
        out.write("</sumra>\n")
    return directory


def idle_urls(count):
    # Never played: nothing listens on the discard port.
    return ["http://127.0.0.1:9/station-%d.ogg" % i for i in range(count)]


def goodvibes_home(directory, urls):
    """Goodvibes' own station list, under XDG directories of its own."""
    data = os.path.join(directory, "data", "goodvibes")
    os.makedirs(data, exist_ok=True)
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    with open(os.path.join(data, "stations.xml"), "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<Stations>\n')
        for url in urls:
            out.write("  <Station>\n    <uri>%s</uri>\n  </Station>\n" % url)
        out.write("</Stations>\n")
    return dict(os.environ, XDG_DATA_HOME=os.path.join(directory, "data"),
                XDG_CONFIG_HOME=os.path.join(directory, "config"), GSETTINGS_BACKEND="memory")


def steady_slider(config):
    """A GTK configuration folder whose style sheet keeps the scroll bar's
    slider from fading when pressed. While a fade runs, GDK paints at the
    frame rate and holds the events that come in between until the frame is
    due (its main loop spins meanwhile), so pings in the first 300 ms of a
    drag waited 17-20 ms in both programs, whatever either did: the pacing
    of frames, not their work."""
    os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
    with open(os.path.join(config, "gtk-3.0", "gtk.css"), "w") as sheet:
        sheet.write("scrollbar slider { transition: none; }\n")
    return config


def pss_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return -1


def rss_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Player:
    """A bare gst-launch-1.0 playbin; playing() once it has buffered and set
    itself PLAYING."""

    def __init__(self, url):
        self.proc = subprocess.Popen(["gst-launch-1.0", "playbin", "uri=" + url],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.started = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        seen = b""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return
            if not self.started.is_set():
                seen = (seen + chunk)[-200:]
                if b"Setting pipeline to PLAYING" in seen:
                    self.started.set()

    def wait_playing(self, timeout=30):
        return self.started.wait(timeout)

    def stop(self):
        stop_process(self.proc)


def cpu_seconds(pid):
    """CPU time of the process's live threads, to the nanosecond (schedstat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has just ended
    return total / 1e9


def stop_process(proc, timeout=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Driven:
    """The program with its command channel (bench/driven.cpp)."""

    def __init__(self, binary, cwd, timeout=300):
        self.proc = subprocess.Popen([binary], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        self.timeout = timeout

    def __call__(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], self.timeout)
        if not ready:
            raise TimeoutError("no answer to %r" % command)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the driven program ended at %r" % command)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("%r: %s" % (command, answer["error"]))
        return answer

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            try:
                self("quit")
                self.proc.wait(timeout=60)
            except Exception:
                pass
        stop_process(self.proc)


# --------------------------------------------------------------------------
# Listening: one recorder of the null sink's monitor for the whole run

class Recorder:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["parec", "--device=" + os.environ["KALDO_TEST_MONITOR"], "--format=s16le",
             "--channels=1", "--rate=%d" % RATE, "--latency-msec=10", "--raw"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.levels = []  # (monotonic time of the block's end, RMS dBFS)
        self.pending = b""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 8192)
            now = time.monotonic()
            if not chunk:
                return
            data = self.pending + chunk
            whole = len(data) // (2 * BLOCK) * 2 * BLOCK
            self.pending = data[whole:]
            samples = np.frombuffer(data[:whole], dtype="<i2").astype(np.float64) / 32768.0
            blocks = samples.reshape(-1, BLOCK)
            rms = np.sqrt(np.mean(np.square(blocks), axis=1))
            db = 20 * np.log10(np.maximum(rms, 1e-10))
            # The last whole block ended when the read returned, less what
            # is left over; earlier blocks 10 ms apart before it.
            last_end = now - (len(self.pending) // 2) / RATE
            count = len(db)
            with self.lock:
                for i, level in enumerate(db):
                    self.levels.append((last_end - (count - 1 - i) / 100.0, float(level)))
                if len(self.levels) > 100 * 600:
                    del self.levels[:len(self.levels) - 100 * 600]

    def onset_after(self, start, timeout=15.0, threshold_db=-40.0):
        """Seconds from `start` to the first block of sound after it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for end, level in self.levels:
                    if end > start and level > threshold_db:
                        return end - 0.01 - start
            time.sleep(0.01)
        return None

    def wait_silence(self, quiet=0.3, timeout=10.0, threshold_db=-50.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = time.monotonic()
            with self.lock:
                recent = [level for end, level in self.levels if end > now - quiet]
            if len(recent) >= int(quiet * 100 * 0.8) and max(recent) < threshold_db:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        stop_process(self.proc)


# --------------------------------------------------------------------------
# The measurements

class Table:
    def __init__(self):
        self.rows = []

    def add(self, goal, measure, value, reference="", ratio=None, target="", met=None):
        self.rows.append((goal, measure, value, reference,
                          "" if ratio is None else "%.2fx" % ratio, target,
                          "" if met is None else ("yes" if met else "NO")))
        print("  %-3s %-58s %s" % (goal, measure, value), flush=True)

    def markdown(self):
        head = ("Goal", "Measure", "Value", "Reference", "Ratio", "Target", "Met")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in self.rows]
        return "\n".join(lines)


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds >= 0.1 else "%.1f ms" % (seconds * 1000)


def mb(kb):
    return "%.1f MB" % (kb / 1024.0)


def startup(args, work, table):
    print("start-up and resident size (0, 1000, 5000 stations)...", flush=True)
    sizes = (0, 1000, 5000)
    dirs = {n: write_station_file(os.path.join(work, "start-%d" % n), idle_urls(n)) for n in sizes}
    closer = Closer()
    binary = os.path.join(args.build, "program", "kaldo-sumra")
    runs = {n: [] for n in sizes}
    rss = {n: [] for n in sizes}
    # The first start on a new display and session bus starts the
    # accessibility bus and fills caches: not counted.
    closer.time_run([binary], dirs[0], timeout=args.startup_timeout)
    for round_ in range(args.rounds):
        for n in sizes:
            if n == 5000 and round_ >= args.rounds_5000:
                continue
            mapped, painted, exited = closer.time_run(
                [binary], dirs[n], timeout=args.startup_timeout,
                probe=lambda pid, n=n: rss[n].append((rss_kb(pid), rss_kb(pid, "RssAnon"))))
            runs[n].append((painted, exited))
    base = statistics.median(e for _, e in runs[0])
    base_paint = statistics.median(p for p, _ in runs[0])
    table.add("1", "start-up to exit after close, no stations (reference)", ms(base),
              "", None, "", None)
    for n, limit in ((1000, 4), (5000, 25)):
        if not runs[n]:
            continue
        exited = statistics.median(e for _, e in runs[n])
        painted = statistics.median(p for p, _ in runs[n])
        table.add("1", "start-up to exit after close, %d stations (%d runs)" % (n, len(runs[n])),
                  ms(exited), ms(base), exited / base, "<= %dx" % limit, exited / base <= limit)
        table.add("1", "  of which to first frame, %d stations" % n, ms(painted), ms(base_paint),
                  painted / base_paint, "", None)
    if args.huge:
        # One run: it takes tens of seconds, and the figure is reported, not judged.
        huge = write_station_file(os.path.join(work, "start-huge"), idle_urls(args.huge))
        huge_rss = []
        _, painted, exited = closer.time_run(
            [binary], huge, timeout=args.startup_timeout * 5,
            probe=lambda pid: huge_rss.append((rss_kb(pid), rss_kb(pid, "RssAnon"))))
        table.add("1", "start-up to exit after close, %d stations (1 run)" % args.huge,
                  ms(exited), ms(base), exited / base, "reported", None)
        table.add("1", "  of which to first frame, %d stations" % args.huge, ms(painted),
                  ms(base_paint), painted / base_paint, "", None)
        if huge_rss:
            rss[args.huge] = huge_rss
    for n in (n for n in rss if rss[n]):
        table.add("5", "resident size at first frame, %d stations (of it anonymous)" % n,
                  "%s (%s)" % (mb(statistics.median(r for r, _ in rss[n])),
                               mb(statistics.median(a for _, a in rss[n]))),
                  "", None, "reported", None)


def long_lists(args, work, table):
    """Long lists: start-up to the first frame and memory beside Goodvibes,
    the parse of the file alone, scrolling frame by frame."""
    sizes = [0] + [int(n) for n in args.long_sizes.split(",") if n]
    print("long lists: first frame and PSS at %s stations..." % ", ".join(map(str, sizes)),
          flush=True)
    binary = os.path.join(args.build, "program", "kaldo-sumra")
    goodvibes = shutil.which("goodvibes")
    if goodvibes is None:
        print("  Goodvibes is not installed (sudo apt-get install goodvibes): measured alone",
              flush=True)
    ours = {n: write_station_file(os.path.join(work, "long-%d" % n), idle_urls(n)) for n in sizes}
    theirs = {n: goodvibes_home(os.path.join(work, "gv-%d" % n), idle_urls(n)) for n in sizes}
    closer = Closer()
    frames = {(who, n): [] for who in ("ours", "gv") for n in sizes}
    pss = {(who, n): [] for who in ("ours", "gv") for n in sizes}

    def run(who, n):
        probe = lambda pid: pss[(who, n)].append(pss_kb(pid))
        if who == "ours":
            _, painted, _ = closer.time_run([binary], ours[n], timeout=args.startup_timeout,
                                            probe=probe)
        else:
            _, painted, _ = closer.time_run([goodvibes], work, env=theirs[n],
                                            timeout=args.startup_timeout, probe=probe)
        frames[(who, n)].append(painted)

    who_runs = ["ours"] + (["gv"] if goodvibes else [])
    for who in who_runs:  # caches and the accessibility bus: not counted
        closer.time_run([binary] if who == "ours" else [goodvibes],
                        ours[0] if who == "ours" else work,
                        env=None if who == "ours" else theirs[0], timeout=args.startup_timeout)
    for _ in range(args.long_rounds):
        for n in sizes:
            for who in who_runs:  # taking turns: the machine's drift hits both
                run(who, n)
    med = lambda xs: statistics.median(xs)

    # libxml2 reading the largest file into a tree, in a process of its own
    # (the driven program, started empty).
    largest = max(sizes)
    empty = os.path.join(work, "parse-only")
    os.makedirs(empty, exist_ok=True)
    app = Driven(os.path.join(args.build, "kaldo-bench-driven"), empty)
    try:
        app("paint")
        parse = med([app("parse " + os.path.join(ours[largest], "KALDO.sumra"))["parse_us"] / 1e6
                     for _ in range(3)])
    finally:
        app.close()

    base = med(frames[("ours", 0)])
    for n in sizes:
        mine = med(frames[("ours", n)])
        if goodvibes:
            gv = med(frames[("gv", n)])
            table.add("6", "first frame, %d stations, vs Goodvibes (median of %d)"
                      % (n, args.long_rounds), ms(mine), "Goodvibes " + ms(gv), mine / gv,
                      "<= 1x" if n else "", mine <= gv if n else None)
        else:
            table.add("6", "first frame, %d stations (median of %d)" % (n, args.long_rounds),
                      ms(mine), "", None, "reported", None)
    budget = base + parse
    mine = med(frames[("ours", largest)])
    table.add("6", "first frame, %d stations, vs empty start-up + libxml2 parse alone (%s)"
              % (largest, ms(parse)), ms(mine), ms(budget), mine / budget, "<= 3x",
              mine / budget <= 3)
    for n in sizes:
        mine = med(pss[("ours", n)])
        if goodvibes:
            gv = med(pss[("gv", n)])
            target = "below Goodvibes" if n == largest else ""
            table.add("6", "PSS at first frame, %d stations, vs Goodvibes" % n, mb(mine),
                      "Goodvibes " + mb(gv), mine / gv, target,
                      mine < gv if n == largest else None)
        else:
            table.add("6", "PSS at first frame, %d stations" % n, mb(mine), "", None,
                      "reported", None)
    per_station = (med(pss[("ours", largest)]) - med(pss[("ours", 0)])) / max(largest, 1)
    table.add("6", "  PSS each station adds (%d stations)" % largest,
              "%.2f KB" % per_station, "", None, "<= 1 KB", per_station <= 1.0)

    # The same scrolls of a short list first: a step's work must not grow
    # with the list.
    smallest = min(n for n in sizes if n > 0)
    short_runs = {}
    app = Driven(os.path.join(args.build, "kaldo-bench-driven"), ours[smallest], timeout=900)
    try:
        app("paint")
        time.sleep(0.5)
        for how in ("pages", "drag %d" % args.drag_steps):
            short_runs[how.split()[0]] = app("scroll " + how)
    finally:
        app.close()

    print("long lists: scrolling %d stations by pages and by dragging..." % largest, flush=True)
    app = Driven(os.path.join(args.build, "kaldo-bench-driven"), ours[largest], timeout=900)
    try:
        app("paint")
        time.sleep(0.5)
        for how, name in (("pages", "by pages"),
                          ("drag %d" % args.drag_steps, "dragging the scroll bar, %d jumps"
                           % args.drag_steps)):
            answer = app("scroll " + how)
            table.add("6", "scrolling top to bottom %s: frame main-loop time, worst / 99th pct"
                      % name, "%s / %s" % (ms(answer["worst_us"] / 1e6), ms(answer["p99_us"] / 1e6)),
                      "median %s, %d frames" % (ms(answer["median_us"] / 1e6), answer["frames"]),
                      None, "<= 16 ms", answer["worst_us"] <= 16000)
            table.add("6", "  worst frame: step / layout / painting; frames over 16 ms",
                      "%s / %s / %s; %d" % (ms(answer["worst_step_us"] / 1e6),
                                            ms(answer["worst_layout_us"] / 1e6),
                                            ms(answer["worst_paint_us"] / 1e6), answer["over_16ms"]),
                      "", None, "", None)
            table.add("6", "  longest main-loop stall meanwhile; rows built at the end",
                      "%s; %d" % (ms(answer["stall_us"] / 1e6), answer["built"]), "", None, "", None)
            short = short_runs[how.split()[0]]
            table.add("6", "  %d stations vs %d: median frame; median step (the view's"
                      " change handled)" % (largest, smallest),
                      "%s; %s" % (ms(answer["median_us"] / 1e6), ms(answer["median_step_us"] / 1e6)),
                      "%s; %s" % (ms(short["median_us"] / 1e6), ms(short["median_step_us"] / 1e6)),
                      answer["median_us"] / short["median_us"], "within noise", None)
    finally:
        app.close()


def add_click(args, work, table, handlers):
    print("Add Stream with 1, 5000 and %d stations..." % args.add_huge, flush=True)
    results = {}
    for n in (1, 5000) + ((args.add_huge,) if args.add_huge else ()):
        directory = write_station_file(os.path.join(work, "add-%d" % n), idle_urls(n))
        app = Driven(os.path.join(args.build, "kaldo-bench-driven"), directory)
        try:
            app("paint")
            times, saves, windows = [], [], []
            for i in range(args.clicks if n <= 5000 else args.clicks_huge):
                click = app("add http://127.0.0.1:9/added-%d.ogg" % i)
                times.append(click["handler_us"] / 1e6)
                # The handler less its own save, both timed in the same click.
                windows.append((click["handler_us"] - click["save_us"]) / 1e6)
                time.sleep(0.05)  # the frame that shows the row
                saves.append(app("save")["save_us"] / 1e6)
                time.sleep(0.02)
            results[n] = (statistics.median(times), max(times), statistics.median(saves),
                          statistics.median(windows), max(windows))
        finally:
            app.close()
    one, many = results[1], results[5000]
    handlers.append(("Add Stream, 5000 stations", many[1]))
    table.add("2", "Add Stream handler, 5000 stations (median of %d)" % args.clicks, ms(many[0]),
              ms(one[0]), many[0] / one[0], "<= 3x", many[0] / one[0] <= 3)
    table.add("2", "  the station-file writer alone, waited for (the click hands it over)",
              ms(many[2]), ms(one[2]), many[2] / one[2], "", None)
    if args.add_huge:
        huge = results[args.add_huge]
        handlers.append(("Add Stream, %d stations" % args.add_huge, huge[1]))
        table.add("2", "Add Stream handler, %d stations (median of %d)"
                  % (args.add_huge, args.clicks_huge), ms(huge[0]), ms(one[0]),
                  huge[0] / one[0], "reported", None)
        table.add("2", "  the station-file writer alone, waited for (on its own thread)",
                  ms(huge[2]), ms(one[2]), huge[2] / one[2], "reported", None)
        table.add("2", "  the window's part: handler less its hand-over of the list (median;"
                  " worst %s)" % ms(huge[4]), ms(huge[3]), ms(one[3]), None, "<= 16 ms",
                  huge[4] <= 0.016)


def _scroll_bar_of(pid, timeout=30.0):
    """The vertical scroll bar of the process's window: (x, y, width, height),
    once the accessibility bus shows it."""
    import pyatspi
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desk = pyatspi.Registry.getDesktop(0)
        for i in range(desk.childCount):
            app = desk.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for bar in pyatspi.findAllDescendants(app,
                                                      lambda n: n.getRoleName() == "scroll bar"):
                    ext = bar.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    if ext.height > 50 and ext.height > ext.width:
                        return ext.x, ext.y, ext.width, ext.height
            except Exception:  # a node gone between its listing and its reading
                pass
        time.sleep(0.2)
    raise RuntimeError("no scroll bar in the window of %d" % pid)


def _station_count(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"<station ")
    except OSError:
        return -1


def outside(args, work, table):
    """The window as a person meets it: XTest input, and the longest wait
    of an X client pinging the window (bench/outside.py), for both programs
    in one run."""
    import outside as xout
    sizes = [int(n) for n in args.outside_sizes.split(",") if n]
    goodvibes = shutil.which("goodvibes")
    print("from outside: Add Stream and scrolling at %s stations%s..."
          % (", ".join(map(str, sizes)), " beside Goodvibes" if goodvibes else ""), flush=True)
    binary = os.path.join(args.build, "program", "kaldo-sumra")
    o = xout.Outside()
    # Classic scroll bars in both, which a drag can hold.
    env = dict(os.environ, GTK_OVERLAY_SCROLLING="0",
               XDG_CONFIG_HOME=steady_slider(os.path.join(work, "outside-config")))
    tick = args.outside_ping
    med = statistics.median
    results = {}

    def steps_worst_median(waits, warm_up=2):
        waits = waits[warm_up:] or waits
        return max(waits), med(waits)

    def origin_of(window):
        place = window.translate_coords(o.root, 0, 0)
        return -place.x, -place.y

    def bar_of(argv, cwd, program_env, resize):
        """Where the program's scroll bar stands in its window, read over the
        accessibility bus from a start of its own. The measured start has no
        accessibility client: one that listens makes both programs tell it
        of every change, in ours the new description of each button a drag
        re-points, about half of such a frame."""
        proc, window = o.start(argv, cwd, program_env, timeout=args.startup_timeout)
        try:
            if resize:
                o.resize(window, 800, 600)
                time.sleep(0.5)
            x, y, w, h = _scroll_bar_of(proc.pid)
            left, top = origin_of(window)
            return x - left, y - top, w, h
        finally:
            xout.stop(proc)

    def scrolls(who, proc, window, bar):
        """Page Down, End and Home, and a drag of the scroll bar, with the
        focus in the list; each step's longest wait."""
        left, top = origin_of(window)
        x, y, w, h = bar[0] + left, bar[1] + top, bar[2], bar[3]
        if who == "ours":
            o.run(window, [(0, o.key("Tab")), (0.05, o.key("Tab"))], tick, 0.3)
        else:
            o.run(window, [(0, o.mover(x - 100, y + 10)), (0.05, o.button(True)),
                           (0.08, o.button(False))], tick, 0.3)
        pings, at = o.run(window, [(0.06 * i, o.key("Page_Down")) for i in range(40)], tick, 0.3)
        page = steps_worst_median(xout.waits_after_each(pings, at, 0.3))
        script = [(0.25 * i, o.key("End" if i % 2 == 0 else "Home")) for i in range(12)]
        pings, at = o.run(window, script, tick, 0.3)
        ends = steps_worst_median(xout.waits_after_each(pings, at, 0.3))
        top, bottom = y + 8, y + h - 4
        script = [(0, o.mover(x + w // 2, top)), (0.05, o.button(True))]
        for i in range(1, args.outside_drag + 1):
            script.append((0.05 + 0.03 * i, o.mover(x + w // 2, top + (bottom - top) * i
                                                    / args.outside_drag)))
        script.append((script[-1][0] + 0.05, o.button(False)))
        pings, at = o.run(window, script, tick, 0.3)
        drag = steps_worst_median(xout.waits_after_each(pings, at, 0.3)[2:-1])
        return page, ends, drag

    def idle(window):
        return o.longest_wait(window, 1.0, tick)

    for n in sizes:
        mine_dir = write_station_file(os.path.join(work, "outside-%d" % n), idle_urls(n))
        bar = bar_of([binary], mine_dir, env, False)
        proc, window = o.start([binary], mine_dir, env, timeout=args.startup_timeout)
        try:
            results[("ours", n, "idle")] = idle(window)
            if n == max(sizes):
                # The entry has the focus at start: type, Tab to Add Stream,
                # space clicks it.
                pings, at = o.run(window, [(0, o.key("x")), (0.05, o.key("Tab")),
                                           (0.1, o.key("space"))], tick, 1.0)
                results["add one"] = max(w for sent, w in pings if sent >= at[-1])
                script = []
                for i in range(10):
                    t = 0.12 * i
                    script += [(t, o.key("Tab", "Shift_L")), (t + 0.02, o.key("x")),
                               (t + 0.04, o.key("Tab")), (t + 0.06, o.key("space"))]
                # When the file first holds every station: one added by the
                # click above, ten here.
                path = os.path.join(mine_dir, "KALDO.sumra")
                complete = []

                def watch(now):
                    if not complete and _station_count(path) == n + 11:
                        complete.append(now)
                pings, at = o.run(window, script, tick, 1.5, on_tick=watch)
                results["add ten"] = max(w for sent, w in pings if sent >= at[3])
                results["add file"] = complete[0] - at[-1] if complete else None
            results[("ours", n)] = scrolls("ours", proc, window, bar)
        finally:
            xout.stop(proc)
        if goodvibes:
            theirs = goodvibes_home(os.path.join(work, "gv-outside-%d" % n), idle_urls(n))
            theirs["GTK_OVERLAY_SCROLLING"] = "0"
            steady_slider(theirs["XDG_CONFIG_HOME"])
            bar = bar_of([goodvibes], work, theirs, True)
            proc, window = o.start([goodvibes], work, theirs, timeout=args.startup_timeout)
            try:
                # The same size of window as ours.
                o.resize(window, 800, 600)
                time.sleep(0.5)
                results[("gv", n, "idle")] = idle(window)
                results[("gv", n)] = scrolls("gv", proc, window, bar)
            finally:
                xout.stop(proc)

    largest, smallest = max(sizes), min(sizes)
    table.add("2", "from outside: window blocked by one Add Stream, %d stations (pings every"
              " %.0f ms)" % (largest, tick * 1000), ms(results["add one"]),
              "idle %s" % ms(results[("ours", largest, "idle")]), None, "<= 35 ms",
              results["add one"] <= 0.035)
    table.add("2", "  ten Adds typed and clicked in a row: longest wait", ms(results["add ten"]),
              "", None, "<= 100 ms", results["add ten"] <= 0.1)
    seen = results["add file"] is not None
    table.add("2", "  every added station in the file after the last Add",
              ms(results["add file"]) if seen else "not within 1.5 s", "", None, "<= 1 s",
              seen and results["add file"] <= 1.0)
    names = ("Page Down", "End and Home", "dragging the scroll bar")
    for i, name in enumerate(names):
        for n in sizes:
            worst, median = results[("ours", n)][i]
            if goodvibes:
                gv_worst, gv_median = results[("gv", n)][i]
                table.add("6", "from outside: frame work, %s, %d stations, worst (median)"
                          " vs Goodvibes" % (name, n), "%s (%s)" % (ms(worst), ms(median)),
                          "Goodvibes %s (%s)" % (ms(gv_worst), ms(gv_median)), worst / gv_worst,
                          "<= 2x", worst <= 2 * gv_worst)
            else:
                table.add("6", "from outside: frame work, %s, %d stations, worst (median)"
                          % (name, n), "%s (%s)" % (ms(worst), ms(median)), "", None,
                          "reported", None)
        if len(sizes) > 1:
            big, small = results[("ours", largest)][i], results[("ours", smallest)][i]
            table.add("6", "  %s: %d stations vs %d, median (worst)" % (name, largest, smallest),
                      "%s (%s)" % (ms(big[1]), ms(big[0])),
                      "%s (%s)" % (ms(small[1]), ms(small[0])), big[1] / small[1],
                      "within noise", None)


def playback(args, work, table, handlers, recorder):
    print("Play: first sound, handlers, memory over 100 Play/Stop, CPU...", flush=True)
    tones = [int(t) for t in os.environ["KALDO_TEST_TONES"].split(",")]
    urls = [os.environ["KALDO_TEST_STREAM_%d" % tones[i % len(tones)]] for i in range(100)]
    directory = write_station_file(os.path.join(work, "play-100"), urls)
    app = Driven(os.path.join(args.build, "kaldo-bench-driven"), directory)
    players = []
    try:
        app("paint")
        recorder.wait_silence()
        app("heartbeat on")
        plays, stops = [], []

        # The first Play of the process initialises the framework.
        answer = app("play 0")
        first_handler = answer["handler_us"] / 1e6
        first_sound = recorder.onset_after(answer["start_us"] / 1e6)
        stops.append(app("stop 0")["handler_us"] / 1e6)
        recorder.wait_silence()
        after_first = app("rss")
        rss_after_first = after_first["rss_kb"]

        # Every other row, with first sound timed on a few that play the
        # first row's stream; the reference player on the same stream in
        # between.
        warm, reference = [], []
        for row in range(1, 100):
            answer = app("play %d" % row)
            plays.append(answer["handler_us"] / 1e6)
            timed = row % len(tones) == 0 and row <= len(tones) * args.sound_trials
            if timed:
                warm.append(recorder.onset_after(answer["start_us"] / 1e6))
            else:
                time.sleep(args.churn_play_seconds)
            stops.append(app("stop %d" % row)["handler_us"] / 1e6)
            if timed:
                recorder.wait_silence()
                start = time.monotonic()
                gst_play = subprocess.Popen(["gst-play-1.0", "--no-interactive", "-q", urls[row]],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                try:
                    reference.append(recorder.onset_after(start))
                finally:
                    stop_process(gst_play)
                recorder.wait_silence()
        recorder.wait_silence()
        after_all = app("rss")
        rss_after_all = after_all["rss_kb"]
        rss_trimmed = app("trim")["rss_kb"]
        stall = app("stall")["stall_us"] / 1e6
        app("heartbeat off")

        handlers += [("first Play (initialises the framework)", first_handler),
                     ("Play, framework initialised", max(plays)), ("Stop", max(stops))]
        valid = lambda xs: [x for x in xs if x is not None]
        warm_s, ref_s = statistics.median(valid(warm)), statistics.median(valid(reference))
        table.add("3", "first sound, Play with framework initialised (median of %d)" % len(valid(warm)),
                  ms(warm_s), "gst-play-1.0 " + ms(ref_s), warm_s / ref_s, "<= 1x", warm_s <= ref_s)
        table.add("3", "first sound, first Play of the process (with init), same stream",
                  ms(first_sound) if first_sound is not None else "none", "", None, "reported", None)
        table.add("3", "Play handler: first / warm median / warm max",
                  "%s / %s / %s" % (ms(first_handler), ms(statistics.median(plays)), ms(max(plays))),
                  "", None, "", None)
        table.add("3", "Stop handler: median / max",
                  "%s / %s" % (ms(statistics.median(stops)), ms(max(stops))), "", None, "", None)
        table.add("5", "resident size after 100 x Play+Stop, less after the first",
                  "%+.1f MB (anonymous %+.1f MB)" % (
                      (rss_after_all - rss_after_first) / 1024.0,
                      (after_all["anon_kb"] - after_first["anon_kb"]) / 1024.0),
                  "%s (anonymous %s)" % (mb(rss_after_first), mb(after_first["anon_kb"])), None,
                  "<= 5 MB", rss_after_all - rss_after_first <= 5 * 1024)
        table.add("5", "  the same after malloc_trim (heap slack returned)",
                  "%+.1f MB" % ((rss_trimmed - rss_after_first) / 1024.0), "", None, "", None)

        # CPU and memory while playing.
        # Measured once every player is past the burst that the server
        # sends at connect, as the reference players are (they buffer first).
        app_cpu, app_rss = {}, []
        app_rss.append(app("rss")["rss_kb"])
        for count in (1, 8):
            for row in range(len(app_rss) - 1, count):
                app("play %d" % row)
                time.sleep(args.settle_seconds)
                app_rss.append(app("rss")["rss_kb"])
            time.sleep(args.settle_seconds)
            app_cpu[count] = measure_cpu([app.pid], args.cpu_seconds)
        for row in range(8):
            app("stop %d" % row)
        recorder.wait_silence()

        ref_cpu, ref_rss = {}, []
        for count in (1, 8):
            while len(players) < count:
                players.append(Player(urls[len(players)]))
            for player in players:
                if not player.wait_playing():
                    raise RuntimeError("gst-launch-1.0 playbin did not start playing")
            time.sleep(2 * args.settle_seconds)
            ref_cpu[count] = measure_cpu([p.proc.pid for p in players], args.cpu_seconds)
        ref_rss = [rss_kb(p.proc.pid) for p in players]
        for count in (1, 8):
            ratio = app_cpu[count] / ref_cpu[count] if ref_cpu[count] > 0 else float("inf")
            table.add("4", "CPU playing %d station%s (program vs %d gst-launch playbin)"
                      % (count, "s" if count > 1 else "", count),
                      "%.1f%%" % (100 * app_cpu[count]), "%.1f%%" % (100 * ref_cpu[count]),
                      ratio, "<= 1.2x", ratio <= 1.2)
        per_station = (app_rss[8] - app_rss[1]) / 7.0
        table.add("4", "resident size each further playing station adds",
                  mb(per_station), "gst-launch process " + mb(statistics.median(ref_rss)),
                  None, "reported", None)
        table.add("4", "resident size idle / 1 / 8 playing (program)",
                  "%s / %s / %s" % (mb(app_rss[0]), mb(app_rss[1]), mb(app_rss[8])),
                  "", None, "", None)
        table.add("3", "longest main-loop stall over all Play/Stop clicks", ms(stall),
                  "", None, "<= 50 ms", stall <= 0.05)
    finally:
        for player in players:
            player.stop()
        app.close()


def playlist_sound(args, work, table, recorder):
    """First sound through a playlist against its entry played directly."""
    print("Play: first sound through a playlist vs its entry directly...", flush=True)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    server_dir = os.path.join(work, "playlists")
    os.makedirs(server_dir, exist_ok=True)
    direct = os.environ["KALDO_TEST_STREAM_440"]
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(top, "tests", "media", "playlist_playback", "playlist_server.py"),
         "--dir", server_dir, "--max-seconds", "600", "--stream", "440=" + direct,
         "--stream", "660=" + os.environ["KALDO_TEST_STREAM_660"]],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    app = None
    try:
        base = None
        for line in server.stdout:
            if line.startswith("base "):
                base = line.split()[1]
            if line.strip() == "ready":
                break
        if base is None:
            raise RuntimeError("playlist_server.py did not start")
        # The way station pages often serve one: no extension, text/plain.
        playlist = base + "/pl/plain/s440/pls/listen"
        directory = write_station_file(os.path.join(work, "playlist"), [direct, playlist])
        app = Driven(os.path.join(args.build, "kaldo-bench-driven"), directory)
        app("paint")
        recorder.wait_silence()
        # Plug-ins load on the first Play of each kind: not counted.
        for row in (0, 1):
            answer = app("play %d" % row)
            recorder.onset_after(answer["start_us"] / 1e6)
            app("stop %d" % row)
            recorder.wait_silence()
        onsets = {0: [], 1: []}
        for trial in range(args.sound_trials * 2):
            for row in ((0, 1) if trial % 2 == 0 else (1, 0)):
                answer = app("play %d" % row)
                onsets[row].append(recorder.onset_after(answer["start_us"] / 1e6))
                app("stop %d" % row)
                recorder.wait_silence()
        fetches = []
        for _ in range(args.sound_trials * 2):
            start = time.monotonic()
            with urllib.request.urlopen(playlist, timeout=10) as reply:
                reply.read()
            fetches.append(time.monotonic() - start)
    finally:
        if app is not None:
            app.close()
        server.stdin.close()
        stop_process(server)
    valid = lambda xs: [x for x in xs if x is not None]
    via, plain = statistics.median(valid(onsets[1])), statistics.median(valid(onsets[0]))
    fetch = statistics.median(fetches)
    # Paired within each trial: the machine's drift cancels out.
    extra = statistics.median(a - b for a, b in zip(onsets[1], onsets[0])
                              if a is not None and b is not None)
    table.add("3", "first sound through a PLS playlist (median of %d)" % len(valid(onsets[1])),
              ms(via), "entry directly " + ms(plain), via / plain, "reported", None)
    table.add("3", "  of which more than the entry directly (one HTTP fetch of the playlist: %s)"
              % ms(fetch), ms(extra), "", None, "<= 1 round trip", extra <= fetch)


def measure_cpu(pids, seconds):
    """CPU of these processes over `seconds` of wall time, as a share of one core."""
    before = sum(cpu_seconds(p) for p in pids)
    start = time.monotonic()
    time.sleep(seconds)
    after = sum(cpu_seconds(p) for p in pids)
    return (after - before) / (time.monotonic() - start)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores (nproc), %s, kernel %s" % (model, os.cpu_count(), platform.machine(),
                                                   platform.release())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results")
    parser.add_argument("--label", default="")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rounds-5000", type=int, default=5)
    parser.add_argument("--startup-timeout", type=float, default=120)
    parser.add_argument("--huge", type=int, default=100000,
                        help="stations of the one long start-up run (0: none)")
    parser.add_argument("--clicks", type=int, default=15)
    parser.add_argument("--clicks-huge", type=int, default=5)
    parser.add_argument("--add-huge", type=int, default=100000,
                        help="stations of the Add Stream run on a long list (0: none)")
    parser.add_argument("--long-sizes", default="1000,5000,20000,100000",
                        help="station counts of the long-list runs beside Goodvibes")
    parser.add_argument("--long-rounds", type=int, default=3)
    parser.add_argument("--drag-steps", type=int, default=200)
    parser.add_argument("--sound-trials", type=int, default=5)
    parser.add_argument("--churn-play-seconds", type=float, default=0.4)
    parser.add_argument("--settle-seconds", type=float, default=1.5)
    parser.add_argument("--cpu-seconds", type=float, default=10.0)
    parser.add_argument("--outside-sizes", default="1000,100000",
                        help="station counts of the runs driven from outside")
    parser.add_argument("--outside-ping", type=float, default=0.002,
                        help="seconds between pings while scrolling from outside")
    parser.add_argument("--outside-drag", type=int, default=100,
                        help="pointer moves of the scroll bar drag from outside")
    parser.add_argument("--skip", default="",
                        help="comma list of: startup,long,add,outside,play,playlist")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="kaldo-bench-")
    table = Table()
    handlers = []
    recorder = None
    started = time.monotonic()
    try:
        if "startup" not in skip:
            startup(args, work, table)
        if "long" not in skip:
            long_lists(args, work, table)
        if "add" not in skip:
            add_click(args, work, table, handlers)
        if "outside" not in skip:
            outside(args, work, table)
        if "play" not in skip:
            recorder = Recorder()
            playback(args, work, table, handlers, recorder)
        if "playlist" not in skip:
            recorder = recorder or Recorder()
            playlist_sound(args, work, table, recorder)
        if handlers:
            name, longest = max(handlers, key=lambda h: h[1])
            table.add("3", "longest click handler (%s)" % name, ms(longest), "", None,
                      "<= 50 ms", longest <= 0.05)
    finally:
        if recorder is not None:
            recorder.close()
        shutil.rmtree(work, ignore_errors=True)

    header = ["Benchmark of %s" % (args.label or "kaldo-sumra"),
              "", "Ran %s on %s, in %.0f s." % (time.strftime("%Y-%m-%d %H:%M %Z"), machine(),
                                                time.monotonic() - started), ""]
    text = "\n".join(header) + "\n" + table.markdown() + "\n"
    print()
    print(text)
    if args.results:
        with open(args.results, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    main()
