#!/usr/bin/python3
"""A loopback HTTP server of playlists, for the playlist playback tests.

    playlist_server.py --dir DIR [--max-seconds N] [--stream FREQ=URL ...]

Serves until its standard input closes or --max-seconds pass. At start it
writes DIR/tone550.mp3 (a local tone file), DIR/hls/ (an HLS rendition of an
880 Hz tone), then prints "base URL", "tonefile PATH" and "ready".

Playlists: /pl/<type>/<case>/<kind>/<name>
  type  the Content-Type sent: own (the format's own), mpegurl
        (audio/x-mpegurl), plain, octet (application/octet-stream), none
  case  what the playlist holds (entries_of; "s<FREQ>" plays FREQ, "e<HEX>"
        has the one entry whose URI is HEX)
  kind  pls, plsbare (without its [playlist] line), m3u (bare lines), m3u8
        (#EXTM3U, #EXTINF, CRLF), m3ubom (the same with a UTF-8 BOM), xspf,
        asx (upper case, bare &)
  name  "listen.<ext>" or anything without an extension
/r/pl/...          302 to /moved/deeper/pl/...
/moved/deeper/...  the same as /..., and s<FREQ> there redirects to the
                   station of FREQ (so relative entries resolve only against
                   the redirected URI)
/404, /html, /hang (never answers), /hls/..., /hlsself/playlist.m3u8 (a live
HLS media playlist whose segment is itself), /slow/<path> (the playlist's
head, then nothing for a minute)
"""

import argparse
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from loopback_http import QuietHandler, start_http_server  # noqa: E402
from server_life import serve_until_stdin_closes  # noqa: E402

stopping = threading.Event()
args = None
base = ""
refused_port = 0
tonefile = ""

CONTENT_TYPES = {
    "mpegurl": "audio/x-mpegurl",
    "plain": "text/plain",
    "octet": "application/octet-stream",
}
OWN_TYPES = {
    "pls": "audio/x-scpls",
    "plsbare": "audio/x-scpls",
    "m3u": "audio/x-mpegurl",
    "m3u8": "application/x-mpegurl",
    "m3ubom": "audio/x-mpegurl",
    "xspf": "application/xspf+xml",
    "asx": "video/x-ms-asf",
}
EXTENSIONS = {"m3ubom": "m3u"}


def entries_of(case):
    """The entry URIs of a case, or None for a case with a body of its own."""
    if case.startswith("s") and case[1:].isdigit():
        return [args.streams[int(case[1:])]]
    if case.startswith("gone") and case[4:].isdigit():
        # goneN: N more playlists in a row after this one, the last holding
        # only an entry that is not found
        n = int(case[4:])
        return [base + "/404"] if n == 0 else ["%s/pl/plain/gone%d/m3u/listen" % (base, n - 1)]
    if case.startswith("gonethen") and case[8:].isdigit():
        # gonethenN: goneN, which fails at depth N + 1, then the 440 Hz station
        return ["%s/pl/plain/gone%s/m3u/listen" % (base, case[8:]), args.streams[440]]
    if case.startswith("depth") and case[5:].isdigit():
        # depthN: N playlists in a row, the last pointing at the 440 Hz station
        n = int(case[5:])
        return [args.streams[440]] if n <= 1 else ["%s/pl/plain/depth%d/m3u/listen" % (base, n - 1)]
    fixed = {
        # refused, 404, a web page: each falls through to the next
        "fallthrough": ["http://127.0.0.1:%d/refused" % refused_port, base + "/404",
                        base + "/html", args.streams[440]],
        "relative": ["../s440"],
        "nested": [base + "/pl/mpegurl/s440/pls/listen.pls"],
        "loop": [base + "/pl/plain/loopback/pls/listen"],
        "loopback": [base + "/pl/plain/loop/m3u/listen"],
        # a playlist naming itself, and a loop of two, then a stream
        "selfthen": [base + "/pl/plain/selfthen/pls/listen", args.streams[660]],
        "loopthen": [base + "/pl/plain/loop/pls/listen", args.streams[440]],
        # a failed nested list's next entry is in its own list, not the outer one
        "deepthen": [base + "/pl/plain/gonethen1/pls/listen", args.streams[660]],
        # an entry no source is installed for, then one that is not found
        "mmsthen404": ["mms://127.0.0.1:1/radio", base + "/404"],
        "local": ["file://" + tonefile],
        # a bare relative M3U its server names one, then one served as text
        "named": [base + "/r/pl/mpegurl/relative/m3u/listen"],
        "textthennet": [base + "/r/pl/plain/relative/m3u/listen", args.streams[660]],
        "localthennet": ["file://" + tonefile, args.streams[660]],
        "badonly": ["http://127.0.0.1:%d/refused" % refused_port, base + "/404", base + "/html"],
        "hang": [base + "/hang", args.streams[440]],
        "hls": [base + "/hls/playlist.m3u8"],
        "noentries": [],
        "oversized": [args.streams[440]],
        "prolog": [args.streams[440]],
        "laughs": ["http://127.0.0.1/&lol9;"],
        "endless": [args.streams[440]],
    }
    if case in fixed:
        return fixed[case]
    if case.startswith("e"):
        # e<hex>: one entry, the URI spelled in hex
        try:
            return [bytes.fromhex(case[1:]).decode()]
        except ValueError:
            return None
    return None


def render(kind, entries, prolog=""):
    """The playlist text for these entries; prolog goes before an XSPF's root."""
    if kind in ("pls", "plsbare"):
        lines = ["[playlist]"] if kind == "pls" else []
        for i, entry in enumerate(entries, 1):
            lines += ["File%d=%s" % (i, entry), "Title%d=Tone" % i, "Length%d=-1" % i]
        lines += ["NumberOfEntries=%d" % len(entries), "Version=2"]
        return "\n".join(lines) + "\n"
    if kind == "m3u":
        return "".join(entry + "\n" for entry in entries)
    if kind in ("m3u8", "m3ubom"):
        text = "#EXTM3U\r\n" + "".join("#EXTINF:-1,Tone\r\n%s\r\n" % e for e in entries)
        return ("\ufeff" + text) if kind == "m3ubom" else text
    if kind == "xspf":
        tracks = "".join("    <track><location>%s</location></track>\n" %
                         e.replace("&", "&amp;") for e in entries)
        return ('<?xml version="1.0" encoding="UTF-8"?>\n%s'
                '<playlist version="1" xmlns="http://xspf.org/ns/0/">\n'
                "  <trackList>\n%s  </trackList>\n</playlist>\n" % (prolog, tracks))
    if kind == "asx":
        refs = "".join('  <ENTRY><TITLE>Tone & co</TITLE><REF HREF="%s" /></ENTRY>\n' % e
                       for e in entries)
        return '<ASX VERSION="3.0">\n  <TITLE>Radio</TITLE>\n%s</ASX>\n' % refs
    return ""


def start_hls(directory):
    """An HLS rendition (MPEG-TS segments) of an 880 Hz tone, a minute long."""
    hls = os.path.join(directory, "hls")
    os.makedirs(hls, exist_ok=True)
    subprocess.run(
        ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=880", "volume=0.2",
         "num-buffers=%d" % (60 * 44100 // 1024), "!", "audio/x-raw,rate=44100,channels=1", "!",
         "audioconvert", "!", "lamemp3enc", "!", "mpegaudioparse", "!", "mpegtsmux", "!", "hlssink",
         "location=" + os.path.join(hls, "segment%05d.ts"),
         "playlist-location=" + os.path.join(hls, "playlist.m3u8"), "target-duration=2",
         "max-files=0", "playlist-length=0"],
        check=True, timeout=120)


def encode_tone(path, frequency, seconds):
    subprocess.run(
        ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=%d" % frequency,
         "volume=0.2", "num-buffers=%d" % (seconds * 44100 // 1024), "!",
         "audio/x-raw,rate=44100,channels=1", "!", "audioconvert", "!", "lamemp3enc", "!",
         "filesink", "location=" + path],
        check=True, timeout=120)


class Handler(QuietHandler):
    def do_GET(self):
        try:
            self.route(self.path.split("?")[0])
        except OSError:
            pass

    def route(self, path):
        moved = path.startswith("/moved/deeper/")
        if moved:
            path = path[len("/moved/deeper"):]
        parts = path.strip("/").split("/")
        if parts[0] == "r" and len(parts) == 6 and parts[1] == "pl":
            self.send_response(302)
            self.send_header("Location", base + "/moved/deeper/" + "/".join(parts[1:]))
            self.end_headers()
            return
        if moved and parts[-1].startswith("s") and parts[-1][1:].isdigit():
            self.send_response(302)
            self.send_header("Location", args.streams[int(parts[-1][1:])])
            self.end_headers()
            return
        if parts[0] == "html":
            self.send_body(b"<!DOCTYPE html>\n<html><head><title>Radio</title></head>"
                           b"<body><p>Listen live!</p></body></html>\n", "text/html")
            return
        if parts[0] == "hlsself":
            # A live HLS media playlist whose one segment is itself.
            self.send_body(b"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                           b"#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\nplaylist.m3u8\n",
                           "application/vnd.apple.mpegurl")
            return
        if parts[0] == "hang":
            stopping.wait(60)
            return
        if parts[0] == "hls" and len(parts) == 2 and "/" not in parts[1]:
            try:
                with open(os.path.join(args.dir, "hls", parts[1]), "rb") as f:
                    body = f.read()
            except OSError:
                self.send_error(404)
                return
            kind = "application/vnd.apple.mpegurl" if parts[1].endswith(".m3u8") else "video/mp2t"
            self.send_body(body, kind)
            return
        slow = parts[0] == "slow"
        if slow:
            parts = parts[1:]
        if len(parts) == 5 and parts[0] == "pl":
            self.playlist(parts[1], parts[2], parts[3], slow)
            return
        self.send_error(404)

    def playlist(self, type_token, case, kind, slow):
        content_type = {"own": OWN_TYPES.get(kind), "none": None}.get(
            type_token, CONTENT_TYPES.get(type_token))
        if case == "empty":
            self.send_body(b"", content_type)
            return
        if case == "garbage":
            self.send_body(bytes((i * 73 + 11) % 256 for i in range(4096)), content_type)
            return
        entries = entries_of(case)
        if entries is None:
            self.send_error(404)
            return
        prolog = ""
        if case == "prolog":
            # A long comment before the root element.
            prolog = "<!-- " + "radio " * 350 + "-->\n"
        elif case == "laughs":
            # Entities that expand to a billion characters.
            prolog = '<!DOCTYPE playlist [\n <!ENTITY lol "lol">\n'
            for level in range(1, 10):
                prolog += ' <!ENTITY lol%d "%s">\n' % (
                    level, ("&lol%s;" % (level - 1 if level > 1 else ""))* 10)
            prolog += "]>\n"
        text = render(kind, entries, prolog)
        if case == "laughs":
            text = text.replace("&amp;lol9;", "&lol9;")
        if case == "oversized":
            # A playable entry first, then 1.5 MiB of comment lines.
            text = text + ("# padding " + "x" * 100 + "\n") * 14000
        body = text.encode("utf-8")
        if case == "endless":
            self.send_response(200)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.end_headers()
            self.wfile.write(b"#EXTM3U\n" + body)
            line = b"#EXTINF:-1,more to come\n"
            while not stopping.is_set():
                self.wfile.write(line * 1000)
            return
        if slow:
            self.send_response(200)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            stopping.wait(60)
            return
        self.send_body(body, content_type)


def main():
    global args, base, refused_port, tonefile
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--max-seconds", type=int, default=900)
    parser.add_argument("--stream", action="append", default=[])
    args = parser.parse_args()
    args.streams = {int(f): url for f, url in (s.split("=", 1) for s in args.stream)}

    tonefile = os.path.join(args.dir, "tone550.mp3")
    encode_tone(tonefile, 550, 60)
    start_hls(args.dir)

    # A bound port that listens to nobody: connections to it are refused.
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    refused_port = refused.getsockname()[1]

    server, base = start_http_server(Handler)
    serve_until_stdin_closes(["base " + base, "tonefile " + tonefile], args.max_seconds)
    stopping.set()
    server.shutdown()


if __name__ == "__main__":
    main()
