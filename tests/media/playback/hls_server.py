#!/usr/bin/python3
"""A loopback live HLS server, for the HLS start tests and the HLS bench.

    hls_server.py --dir DIR --fmp4-tone HZ --ts-tone HZ [--max-seconds N]

Makes with the installed GStreamer, in DIR, fifteen minutes of each tone as AAC:
one in fragmented MP4 (CMAF: an init section, then one-second fragments)
and one in MPEG-TS (one-second segments); beside them DIR/local.m4a, half a
minute of the fMP4 tone in a plain (unfragmented) MP4. Then prints "base URL" and
"ready", and serves until its standard input closes or --max-seconds pass.

The streams are live: each playlist shows the last six segments that an
encoder started eight seconds before the server would have made by now, and
moves on in real time, with no end.

Paths:
  /fmp4/live.m3u8     fMP4 segments whose decode times (tfdt) count from zero
  /fmp4-2m/live.m3u8  the same with decode times two minutes further on, as
                      from an encoder that has run that much longer
  /fmp4-10h/live.m3u8 the same, ten hours further on
  /ts/live.m3u8       MPEG-TS segments
  /plain/local.m4a    DIR/local.m4a, with its Content-Length
  anything else       404
"""

import argparse
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from loopback_http import QuietHandler, start_http_server  # noqa: E402
from server_life import serve_until_stdin_closes  # noqa: E402
from stream_framing import ts_cuts  # noqa: E402

SECONDS = 900
RATE = 44100
WINDOW = 6
# How long the encoder has run when the server starts.
HEAD_START = 8.0
# Decode times moved on by these many seconds, by path.
SHIFTS = {"fmp4": 0, "fmp4-2m": 120, "fmp4-10h": 10 * 3600}
ENCODE_HANG_SECONDS = 600


def encode(frequency, muxer, path, seconds=SECONDS, keep=False):
    subprocess.run(
        ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=%d" % frequency, "volume=0.2",
         "num-buffers=%d" % (seconds * RATE // 1024 + 1), "!",
         "audio/x-raw,rate=%d,channels=1" % RATE, "!", "audioconvert", "!", "avenc_aac", "!"] +
        muxer + ["!", "filesink", "location=" + path],
        check=True, timeout=ENCODE_HANG_SECONDS)
    with open(path, "rb") as f:
        data = f.read()
    if not keep:
        os.unlink(path)
    return data


def boxes(data, start=0, end=None):
    """(type, offset, size) of each box from start to end."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8:
            break
        yield kind, at, size
        at += size


def child(data, parent_offset, parent_size, kind):
    for found, at, size in boxes(data, parent_offset + 8, parent_offset + parent_size):
        if found == kind:
            return at, size
    raise ValueError("no %s box" % kind)


def timescale(data, moov):
    """The audio track's timescale, from moov/trak/mdia/mdhd."""
    trak = child(data, *moov, b"trak")
    mdia = child(data, *trak, b"mdia")
    at, _ = child(data, *mdia, b"mdhd")
    version = data[at + 8]
    return struct.unpack(">I", data[at + (28 if version == 1 else 20):][:4])[0]


def fragmented(data):
    """The init section and the fragments (moof + mdat) with their decode
    times' offsets within each fragment and their durations in seconds."""
    found = list(boxes(data))
    moov = next((at, size) for kind, at, size in found if kind == b"moov")
    scale = timescale(data, moov)
    init = b"".join(data[at:at + size] for kind, at, size in found if kind in (b"ftyp", b"moov"))
    fragments = []
    for index, (kind, at, size) in enumerate(found):
        if kind != b"moof" or index + 1 >= len(found) or found[index + 1][0] != b"mdat":
            continue
        mdat_at, mdat_size = found[index + 1][1:]
        traf = child(data, at, size, b"traf")
        tfdt_at, _ = child(data, *traf, b"tfdt")
        version = data[tfdt_at + 8]
        field = tfdt_at + 12
        width = 8 if version == 1 else 4
        decode = int.from_bytes(data[field:field + width], "big")
        fragments.append({"bytes": data[at:mdat_at + mdat_size], "tfdt": field - at,
                          "width": width, "decode": decode})
    for this, following in zip(fragments, fragments[1:]):
        this["seconds"] = (following["decode"] - this["decode"]) / scale
    fragments.pop()
    return init, fragments, scale


def shifted(fragment, ticks):
    """The fragment with its decode time moved on by ticks."""
    decode = fragment["decode"] + ticks
    if decode >= 1 << (8 * fragment["width"]):
        raise ValueError("decode time does not fit its tfdt box")
    data = bytearray(fragment["bytes"])
    at = fragment["tfdt"]
    data[at:at + fragment["width"]] = decode.to_bytes(fragment["width"], "big")
    return bytes(data)


def ts_segments(data):
    """The transport stream cut at its PAT packets into one-second pieces."""
    cuts = ts_cuts(data, SECONDS)
    return [{"bytes": data[a:b], "seconds": SECONDS * (b - a) / len(data)}
            for a, b in zip(cuts, cuts[1:])]


class Streams:
    def __init__(self, directory, fmp4_tone, ts_tone):
        mp4 = encode(fmp4_tone, ["mp4mux", "fragment-duration=1000"],
                     os.path.join(directory, "whole.mp4"))
        self.init, self.fragments, self.scale = fragmented(mp4)
        self.ts = ts_segments(encode(ts_tone, ["aacparse", "!", "mpegtsmux"],
                                     os.path.join(directory, "whole.ts")))
        self.plain = encode(fmp4_tone, ["mp4mux", "faststart=true"],
                            os.path.join(directory, "local.m4a"), seconds=30, keep=True)
        self.started = time.monotonic()

    def live_window(self, segments):
        """The media sequence numbers the playlist shows now."""
        now = time.monotonic() - self.started + HEAD_START
        made, until = 0, 0.0
        while made < len(segments) and until + segments[made]["seconds"] <= now:
            until += segments[made]["seconds"]
            made += 1
        return range(max(0, made - WINDOW), made)

    def playlist(self, segments, suffix, with_map):
        window = self.live_window(segments)
        longest = max(s["seconds"] for s in segments)
        lines = ["#EXTM3U", "#EXT-X-VERSION:%d" % (7 if with_map else 3),
                 "#EXT-X-TARGETDURATION:%d" % (int(longest) + 1),
                 "#EXT-X-MEDIA-SEQUENCE:%d" % (window.start if len(window) else 0)]
        if with_map:
            lines.append('#EXT-X-MAP:URI="init.mp4"')
        for number in window:
            lines += ["#EXTINF:%.3f," % segments[number]["seconds"], "%d%s" % (number, suffix)]
        return ("\n".join(lines) + "\n").encode()


streams = None


class Handler(QuietHandler):
    def do_GET(self):
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        kind, name = parts if len(parts) == 2 else ("", "")
        playlist = "application/vnd.apple.mpegurl"
        if kind in SHIFTS:
            if name == "live.m3u8":
                return self.send_body(streams.playlist(streams.fragments, ".m4s", True), playlist)
            if name == "init.mp4":
                return self.send_body(streams.init, "video/mp4")
            number = name[:-len(".m4s")] if name.endswith(".m4s") else ""
            if number.isdigit() and int(number) < len(streams.fragments):
                return self.send_body(shifted(streams.fragments[int(number)],
                                              SHIFTS[kind] * streams.scale),
                                      "video/iso.segment")
        elif kind == "plain" and name == "local.m4a":
            return self.send_body(streams.plain, "audio/mp4")
        elif kind == "ts":
            if name == "live.m3u8":
                return self.send_body(streams.playlist(streams.ts, ".ts", False), playlist)
            number = name[:-len(".ts")] if name.endswith(".ts") else ""
            if number.isdigit() and int(number) < len(streams.ts):
                return self.send_body(streams.ts[int(number)]["bytes"], "video/mp2t")
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    global streams
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--fmp4-tone", type=int, required=True)
    parser.add_argument("--ts-tone", type=int, required=True)
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()
    streams = Streams(args.dir, args.fmp4_tone, args.ts_tone)
    server, base = start_http_server(Handler)
    serve_until_stdin_closes(["base " + base], args.max_seconds)
    server.shutdown()


if __name__ == "__main__":
    main()
