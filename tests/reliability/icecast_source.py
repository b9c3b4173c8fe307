#!/usr/bin/python3
"""A live tone source on the sound lab's Icecast that goes away and comes back.

    icecast_source.py --tone HZ --trigger FILE --log FILE [--gone-seconds S]

Inside `soundlab run`: feeds an MP3 tone to the mount /goneHZ.mp3 with
gst-launch and shout2send, prints "url URL" and "ready" once the mount serves
audio. When FILE appears, the source is stopped ("gone" in --log), and after
--gone-seconds started again; "back" is logged once the mount serves audio
again. Ends when standard input closes.
"""

import argparse
import http.client
import importlib.machinery
import importlib.util
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from server_life import serve_until_stdin_closes  # noqa: E402

# The lab's own script holds the source password of its Icecast.
_loader = importlib.machinery.SourceFileLoader("soundlab", os.path.join(HERE, "..", "harness",
                                                                        "soundlab"))
_spec = importlib.util.spec_from_loader("soundlab", _loader)
soundlab = importlib.util.module_from_spec(_spec)
_loader.exec_module(soundlab)

# Far beyond a source's start on a loaded machine.
MOUNT_HANG_SECONDS = 120


def start_feeder(port, mount, tone, volume):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return subprocess.Popen(
        ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=sine", "freq=%d" % tone,
         "volume=%g" % volume, "!", "audio/x-raw,rate=44100,channels=2", "!", "audioconvert",
         "!", "lamemp3enc", "target=bitrate", "bitrate=128", "cbr=true", "!", "shout2send",
         "ip=127.0.0.1", "port=%d" % port, "password=" + soundlab.SOURCE_PASSWORD,
         "mount=" + mount], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, env=env, start_new_session=True)


def stop_feeder(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def mount_serves(port, mount):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", mount)
        response = conn.getresponse()
        return response.status == 200 and len(response.read1(4096)) > 0
    except OSError:
        return False
    finally:
        conn.close()


def wait_for_mount(port, mount):
    deadline = time.monotonic() + MOUNT_HANG_SECONDS
    while time.monotonic() < deadline:
        if mount_serves(port, mount):
            return True
        time.sleep(0.1)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tone", type=int, default=990)
    parser.add_argument("--volume", type=float, default=0.2)
    parser.add_argument("--trigger", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--gone-seconds", type=float, default=10)
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()
    port = int(os.environ["KALDO_TEST_ICECAST_PORT"])
    mount = "/gone%d.mp3" % args.tone
    feeder = [start_feeder(port, mount, args.tone, args.volume)]
    if not wait_for_mount(port, mount):
        sys.exit("the mount never served audio")

    def log(line):
        with open(args.log, "a") as out:
            out.write(line + "\n")

    def timeline():
        while not os.path.exists(args.trigger):
            time.sleep(0.05)
        stop_feeder(feeder[0])
        log("gone")
        time.sleep(args.gone_seconds)
        feeder[0] = start_feeder(port, mount, args.tone, args.volume)
        if wait_for_mount(port, mount):
            log("back")

    threading.Thread(target=timeline, daemon=True).start()
    try:
        serve_until_stdin_closes(["url http://127.0.0.1:%d%s" % (port, mount)], args.max_seconds)
    finally:
        stop_feeder(feeder[0])


if __name__ == "__main__":
    main()
