"""CPU and resident memory of 8 playing stations: two builds side by side,
over the same windows within one run, and the second as a ratio to the first.

Run by bench/playing/run inside the sound lab and a private display.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bench  # noqa: E402


def start(binary, work):
    tones = [int(t) for t in os.environ["KALDO_TEST_TONES"].split(",")]
    urls = [os.environ["KALDO_TEST_STREAM_%d" % tones[i % len(tones)]] for i in range(8)]
    directory = bench.write_station_file(tempfile.mkdtemp(dir=work), urls)
    app = bench.Driven(binary, directory)
    app("paint")
    return app


def measure(binaries, work, args):
    """One round: both builds play 8 stations each at the same time, and are
    measured over the same window past the servers' connect burst, so that
    the machine's load and a virtual machine's stolen time weigh on both
    alike. Returns (CPU share, resident KB with 8 playing, idle KB) each."""
    apps = [start(binary, work) for binary in binaries]
    try:
        idle = [app("rss")["rss_kb"] for app in apps]
        for row in range(8):
            for app in apps:
                app("play %d" % row)
            time.sleep(args.settle_seconds)
        time.sleep(args.settle_seconds)
        before = [bench.cpu_seconds(app.pid) for app in apps]
        began = time.monotonic()
        time.sleep(args.cpu_seconds)
        after = [bench.cpu_seconds(app.pid) for app in apps]
        elapsed = time.monotonic() - began
        rss = [app("rss")["rss_kb"] for app in apps]
        for app in apps:
            for row in range(8):
                app("stop %d" % row)
        return [((a - b) / elapsed, r, i) for a, b, r, i in zip(after, before, rss, idle)]
    finally:
        for app in apps:
            app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--before-label", default="before")
    parser.add_argument("--after-label", default="after")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--settle-seconds", type=float, default=1.5)
    parser.add_argument("--cpu-seconds", type=float, default=10.0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kaldo-bench-playing-")
    figures = {"before": [], "after": []}
    ratios = []
    started = time.monotonic()
    # The first run builds caches (fonts, the plug-in registry's pages) that
    # later ones find warm: not counted.
    measure([args.before, args.after], work, args)
    for round_number in range(args.rounds):
        # Which starts first alternates.
        order = ("before", "after") if round_number % 2 == 0 else ("after", "before")
        measured = dict(zip(order, measure([getattr(args, side) for side in order], work, args)))
        for side in order:
            figures[side].append(measured[side])
        ratios.append(measured["after"][0] / measured["before"][0])
        print("round %d: CPU after %.1f%%, before %.1f%% (%.3fx); resident %.1f / %.1f MB" % (
            round_number + 1, 100 * measured["after"][0], 100 * measured["before"][0],
            ratios[-1], measured["after"][1] / 1024, measured["before"][1] / 1024), flush=True)

    def median(side, index):
        return statistics.median(f[index] for f in figures[side])

    rows = [("CPU playing 8 stations (median of %d rounds)" % args.rounds, 0,
             lambda v: "%.1f%%" % (100 * v)),
            ("resident size, 8 playing", 1, lambda v: "%.1f MB" % (v / 1024)),
            ("resident size, idle before the first Play", 2, lambda v: "%.1f MB" % (v / 1024))]
    lines = ["CPU and memory of 8 playing stations: %s against %s" % (args.after_label,
                                                                  args.before_label),
             "", "Ran %s on %s, in %.0f s." % (time.strftime("%Y-%m-%d %H:%M %Z"),
                                               bench.machine(), time.monotonic() - started), "",
             "| Measure | After | Before | Ratio | Target | Met |", "|---|---|---|---|---|---|"]
    for name, index, show in rows:
        after, before = median("after", index), median("before", index)
        # CPU: the median of the rounds' own ratios, each taken over one
        # window shared by both.
        ratio = statistics.median(ratios) if index == 0 else after / before
        target = index < 2
        lines.append("| %s | %s | %s | %.3fx | %s | %s |" % (
            name, show(after), show(before), ratio, "<= 1.05x" if target else "reported",
            ("yes" if ratio <= 1.05 else "NO") if target else ""))
    print("\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
