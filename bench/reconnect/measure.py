#!/usr/bin/python3
"""Inside a sound lab: each fault of tests/reliability/dropping_servers.py and
an Icecast source gone for 10 s, played by the program (its probe) and by
gst-play-1.0 (and Goodvibes when installed); prints when each is heard again.

The monitor is recorded in 50 ms blocks; a 200 ms window "hears" the tone
when soundlab_lib finds it there. For each fault: the silence it caused
(from the last window heard before the first silent one to the first heard
after), and when sound came back, counted from the fault and from the
moment the network came back (the server's "back": for a close or a reset
that is the reconnect itself, so from the fault there)."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "harness"))
import numpy  # noqa: E402
import soundlab_lib as lab  # noqa: E402

TONE = 880
SOURCE_TONE = 990
BLOCK = 0.05
WINDOW_BLOCKS = 4
# After the network is back, how long a player may take before it counts as
# never back.
GIVE_UP_SECONDS = 40

FAULTS = ["pause-short", "pause", "garbage", "close", "reset", "stall"]


class Recorder:
    """parec on the monitor, each 50 ms block with its arrival time."""

    def __init__(self):
        self.blocks = []
        self.lock = threading.Lock()
        bytes_per_block = int(lab.RATE * BLOCK) * 2
        self.proc = subprocess.Popen(
            ["parec", "-d", lab.monitor_source(), "--format=s16le", "--rate=%d" % lab.RATE,
             "--channels=1", "--latency-msec=10"], stdout=subprocess.PIPE)
        self.size = bytes_per_block
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            data = self.proc.stdout.read(self.size)
            if not data or len(data) < self.size:
                return
            samples = numpy.frombuffer(data, dtype="<i2").astype(numpy.float64) / 32768.0
            with self.lock:
                self.blocks.append((time.monotonic(), samples))

    def heard_since(self, since, tone):
        """[(time, heard)] of 200 ms windows that end after `since`."""
        with self.lock:
            blocks = [b for b in self.blocks if b[0] > since - BLOCK * WINDOW_BLOCKS]
        out = []
        for i in range(WINDOW_BLOCKS, len(blocks) + 1, 2):
            window = blocks[i - WINDOW_BLOCKS:i]
            samples = numpy.concatenate([b[1] for b in window])
            out.append((window[-1][0], tone in lab.tones_present(samples, [tone])))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_for(predicate, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def logged(path, line):
    try:
        with open(path) as f:
            return line + "\n" in f.read()
    except OSError:
        return False


def goodvibes_env(directory, url):
    """Goodvibes with the one station in a list of its own, under XDG
    directories of its own."""
    data = os.path.join(directory, "data", "goodvibes")
    os.makedirs(data, exist_ok=True)
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    with open(os.path.join(data, "stations.xml"), "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<Stations>\n'
                  "  <Station>\n    <uri>%s</uri>\n  </Station>\n</Stations>\n" % url)
    return dict(os.environ, XDG_DATA_HOME=os.path.join(directory, "data"),
                XDG_CONFIG_HOME=os.path.join(directory, "config"), GSETTINGS_BACKEND="memory")


def start_player(player, probe, url, work):
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, start_new_session=True)
    if player == "program":
        return subprocess.Popen([probe, url], **quiet)
    if player == "gst-play-1.0":
        return subprocess.Popen(["gst-play-1.0", "--no-interactive", "-q", url], **quiet)
    env = goodvibes_env(tempfile.mkdtemp(dir=work), url)
    proc = subprocess.Popen(["goodvibes"], env=env, **quiet)
    # "is-running" answers before it is; "play" fails until then.
    wait_for(lambda: subprocess.run(["goodvibes-client", "play", url], env=env,
                                    capture_output=True, timeout=30).returncode == 0, 60)
    return proc


def start_script(args):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    values = {}
    for line in proc.stdout:
        line = line.strip()
        if line == "ready":
            return proc, values
        name, _, value = line.partition(" ")
        values[name] = value
    raise SystemExit("%s did not get ready" % args[1])


def measure(recorder, player, probe, fault, work):
    log = os.path.join(work, "%s-%s.log" % (fault, player))
    trigger = os.path.join(work, "%s-%s.go" % (fault, player))
    tone = TONE
    if fault == "icecast":
        tone = SOURCE_TONE
        server, values = start_script(
            ["/usr/bin/python3", os.path.join(TOP, "tests", "reliability", "icecast_source.py"),
             "--tone", str(tone), "--trigger", trigger, "--log", log])
        url = values["url"]
        fault_line, back_line = "gone", "back"
    else:
        server, values = start_script(
            ["/usr/bin/python3", os.path.join(TOP, "tests", "reliability", "dropping_servers.py"),
             "--tone", str(tone), "--log", log, "--good-seconds", "4", fault])
        url = values[fault]
        fault_line, back_line = fault + " fault", fault + " back"
    started = time.monotonic()
    proc = start_player(player, probe, url, work)
    result = {"first": None, "fault": None, "back": None, "silent": None, "again": None}
    try:
        if not wait_for(lambda: any(h for _, h in recorder.heard_since(started, tone)), 30):
            return result
        result["first"] = next(t for t, h in recorder.heard_since(started, tone) if h) - started
        if fault == "icecast":
            open(trigger, "w").close()
        if not wait_for(lambda: logged(log, fault_line), 60):
            return result
        fault_at = time.monotonic()
        result["fault"] = fault_at
        back_at = None

        def back():
            nonlocal back_at
            if back_at is None and logged(log, back_line):
                back_at = time.monotonic()
            windows = recorder.heard_since(fault_at, tone)
            silent = [t for t, h in windows if not h]
            return bool(silent) and any(h for t, h in windows if t > silent[0])

        wait_for(back, GIVE_UP_SECONDS + 15)
        if back_at is None and logged(log, back_line):
            back_at = time.monotonic()
        windows = recorder.heard_since(fault_at, tone)
        silent = [t for t, h in windows if not h]
        if silent:
            result["silent"] = silent[0] - fault_at
            again = [t for t, h in windows if h and t > silent[0]]
            if again:
                result["again"] = again[0] - fault_at
        else:
            result["silent"] = result["again"] = 0.0
        result["back"] = None if back_at is None else back_at - fault_at
        return result
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        server.stdin.close()
        server.wait()
        # Each measurement starts from silence.
        lab.wait_for_silence(timeout=10)


def seconds(value):
    return "never" if value is None else "%.2f s" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--faults", default=",".join(FAULTS + ["icecast"]))
    args = parser.parse_args()
    players = ["program", "gst-play-1.0"]
    if shutil.which("goodvibes"):
        players.append("goodvibes")
    work = tempfile.mkdtemp(prefix="kaldo-bench-reconnect-")
    recorder = Recorder()
    rows = []
    try:
        for fault in args.faults.split(","):
            for player in players:
                result = measure(recorder, player, args.probe, fault, work)
                rows.append((fault, player, result))
                print("%s %s: %s" % (fault, player, result), file=sys.stderr, flush=True)
    finally:
        recorder.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("| Fault | Player | first sound | silent from (after the fault) | heard again "
          "(after the fault) | of it after the network was back | vs the program |")
    print("|---|---|---|---|---|---|---|")
    by_fault = {}
    for fault, player, result in rows:
        by_fault.setdefault(fault, {})[player] = result
    for fault, player, result in rows:
        if result["first"] is not None and result["silent"] == 0.0:
            # Never silent: the fault was covered (by what was buffered, or a
            # reconnect quicker than a window).
            print("| %s | %s | %s | no gap | no gap | no gap | |" % (
                fault, player, seconds(result["first"])))
            continue
        again = result["again"]
        after_back = None
        if again is not None and result["back"] is not None:
            after_back = max(0.0, again - result["back"])
        ours = by_fault[fault]["program"]["again"]
        ratio = ""
        if player != "program":
            if again is None:
                ratio = "never back"
            elif ours:
                ratio = "%.2fx" % (again / ours)
            elif ours == 0.0:
                ratio = "the program had no gap"
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            fault, player, seconds(result["first"]), seconds(result["silent"]), seconds(again),
            seconds(after_back), ratio))
    if "goodvibes" not in players:
        print("\nGoodvibes is not installed: the program is measured beside gst-play-1.0 only.")


if __name__ == "__main__":
    main()
