#!/usr/bin/python3
"""A loopback HTTP server of media files made at start, for the playback tests.

    media_server.py --dir DIR [--max-seconds N] [--refused-port PORT]

Makes with the installed GStreamer, in DIR (each a tone of its own, 40 s):
  av.mp4     H.264 video beside an AAC tone of 1000 Hz, fragmented MP4
  av.asf     WMV2 video beside a WMA tone of 1300 Hz, ASF
  video.mp4  H.264 video only
  tone.m4a   an AAC tone of 1600 Hz, no video
then prints "base URL" and "ready", and serves until its standard input closes
or --max-seconds pass:
  /<file>             the file, with its Content-Type
  /pls/<file>         a PLS playlist whose one entry is /<file>
  /nothing.pls        a playlist whose entries all fail: refused, 404
  /gone-segments.m3u8 a live HLS playlist whose segments are all 404
  anything else       404
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from loopback_http import QuietHandler, start_http_server  # noqa: E402
from server_life import serve_until_stdin_closes  # noqa: E402

SECONDS = 40
FPS = 10
VIDEO = ["videotestsrc", "is-live=false", "num-buffers=%d" % (SECONDS * FPS), "!",
         "video/x-raw,width=160,height=120,framerate=%d/1" % FPS]


def tone(frequency):
    return ["audiotestsrc", "wave=sine", "freq=%d" % frequency, "volume=0.2",
            "num-buffers=%d" % (SECONDS * 44100 // 1024), "!", "audio/x-raw,rate=44100,channels=1",
            "!", "audioconvert"]


def make_media(directory):
    h264 = ["x264enc", "speed-preset=ultrafast", "key-int-max=%d" % FPS, "!", "h264parse"]
    pipelines = {
        "av.mp4": VIDEO + ["!"] + h264 + ["!", "mp4mux", "name=mux", "fragment-duration=1000",
                                          "!", "filesink", "location=%s"] +
        tone(1000) + ["!", "avenc_aac", "!", "mux."],
        "av.asf": VIDEO + ["!", "videoconvert", "!", "avenc_wmv2", "!", "asfmux", "name=mux",
                           "!", "filesink", "location=%s"] +
        tone(1300) + ["!", "avenc_wmav2", "!", "mux."],
        "video.mp4": VIDEO + ["!"] + h264 + ["!", "mp4mux", "fragment-duration=1000", "!",
                                             "filesink", "location=%s"],
        "tone.m4a": tone(1600) + ["!", "avenc_aac", "!", "mp4mux", "fragment-duration=1000", "!",
                                  "filesink", "location=%s"],
    }
    makers = []
    for name, pipeline in pipelines.items():
        path = os.path.join(directory, name)
        command = ["gst-launch-1.0", "-q"] + [p % path if p.endswith("%s") else p
                                               for p in pipeline]
        makers.append(subprocess.Popen(command))
    for maker in makers:
        if maker.wait(timeout=600) != 0:
            raise SystemExit("could not make the media: %s" % " ".join(maker.args))


TYPES = {".mp4": "video/mp4", ".asf": "video/x-ms-asf", ".m4a": "audio/mp4"}


class Handler(QuietHandler):
    def do_GET(self):
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        path = self.path
        if path == "/gone-segments.m3u8":
            # Live (no end list), its window moving on, every segment missing.
            first = int(time.monotonic() / 2)
            text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
            text += "#EXT-X-MEDIA-SEQUENCE:%d\n" % first
            text += "".join("#EXTINF:2.0,\ngone%d.ts\n" % n for n in range(first, first + 3))
            self.send_body(text.encode(), "application/vnd.apple.mpegurl")
            return
        if path == "/nothing.pls":
            entries = ["http://127.0.0.1:%d/refused" % args.refused_port, base + "/missing"]
        elif path.startswith("/pls/"):
            entries = [base + "/" + path[len("/pls/"):]]
        else:
            entries = None
        if entries is not None:
            text = "[playlist]\n" + "".join("File%d=%s\n" % (i, e)
                                            for i, e in enumerate(entries, 1))
            text += "NumberOfEntries=%d\nVersion=2\n" % len(entries)
            self.send_body(text.encode(), "audio/x-scpls")
            return
        name = os.path.basename(path)
        file = os.path.join(args.dir, name)
        if "/" in path[1:] or not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        try:
            self.send_body(body, TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))
        except OSError:
            pass


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--max-seconds", type=float, default=1800)
    parser.add_argument("--refused-port", type=int, default=9)
    args = parser.parse_args()
    make_media(args.dir)
    server, base = start_http_server(Handler)
    serve_until_stdin_closes(["base " + base], args.max_seconds)
    server.shutdown()


if __name__ == "__main__":
    main()
