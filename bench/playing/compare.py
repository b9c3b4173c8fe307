"""CPU and resident memory of 8 playing stations: two builds, in alternating
rounds within one run, and the second as a ratio to the first.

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


def measure(binary, work, args):
    """One round: the driven program plays 8 stations; CPU over a window
    past the servers' connect burst, and resident size with all 8 playing."""
    tones = [int(t) for t in os.environ["KALDO_TEST_TONES"].split(",")]
    urls = [os.environ["KALDO_TEST_STREAM_%d" % tones[i % len(tones)]] for i in range(8)]
    directory = bench.write_station_file(tempfile.mkdtemp(dir=work), urls)
    app = bench.Driven(binary, directory)
    try:
        app("paint")
        idle = app("rss")["rss_kb"]
        for row in range(8):
            app("play %d" % row)
            time.sleep(args.settle_seconds)
        time.sleep(args.settle_seconds)
        cpu = bench.measure_cpu([app.pid], args.cpu_seconds)
        rss = app("rss")["rss_kb"]
        for row in range(8):
            app("stop %d" % row)
        return cpu, rss, idle
    finally:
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
    started = time.monotonic()
    # The first run of each builds caches (fonts, the plug-in registry's
    # pages) that later ones find warm: not counted.
    for side in ("before", "after"):
        measure(getattr(args, side), work, args)
    for round_number in range(args.rounds):
        # Alternating which goes first, so that a drift of the machine's
        # speed within a round weighs on both alike.
        order = ("before", "after") if round_number % 2 == 0 else ("after", "before")
        for side in order:
            figures[side].append(measure(getattr(args, side), work, args))
            print("round %d %s: CPU %.1f%%, resident %.1f MB" % (
                round_number + 1, side, 100 * figures[side][-1][0], figures[side][-1][1] / 1024),
                flush=True)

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
        ratio = after / before if before else float("inf")
        target = index < 2
        lines.append("| %s | %s | %s | %.3fx | %s | %s |" % (
            name, show(after), show(before), ratio, "<= 1.05x" if target else "reported",
            ("yes" if ratio <= 1.05 else "NO") if target else ""))
    print("\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
