#!/usr/bin/python3
"""Loopback stations that play and then lose their stream, for the tests of a
station that keeps playing.

    dropping_servers.py [--max-seconds N] [--log FILE] [--tone HZ] [--volume V]
                        [--good-seconds S] [NAME...]

Starts one server per NAME (default: all) on a free 127.0.0.1 port, prints
"NAME URL" for each and then "ready", and serves until its standard input
closes or --max-seconds pass.

Each serves MP3 of a tone at its real bit rate (HTTP/1.0, no Content-Length)
and, on its first connection, meets its fault after --good-seconds of audio:

  pause-short  2 s without data, then the same connection goes on
  pause        6 s without data, then the same connection goes on
  garbage      8 s of random bytes, then the same connection goes on
  close        the server closes the connection
  reset        the connection is reset (RST)
  stall        the connection stays open and nothing more comes
  once         the server closes, and every later request is answered 404
  icy          the server closes; ICY metadata with the StreamTitle
               "Connection N" on the Nth connection

Later connections play on for good. Besides them:

  finite       a 3 s MP3 with its Content-Length, on every connection
  drops        every connection: an eighth of a second of audio at once, then
               closed
  playlist     /list.m3u names /entry on the same server, which is a close
               station

--log FILE gets one line per event, flushed as it happens:
"NAME connect PATH" for each request, "NAME fault" when the fault begins and
"NAME back" when good audio flows again after it (on the same connection, or
on the first later one that plays).
"""

import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from bad_servers import (AUDIO_HEAD, BYTES_PER_SECOND, REQUEST_SECONDS, encode_tone,  # noqa: E402
                         log_event, serve_from_temp_dir, server_arguments, stopping)
from loopback_http import (NOT_FOUND, ok_head, read_request, request_path,  # noqa: E402
                           say_nothing_until_closed, send_whole, serve_connections)
from stream_framing import ICY_METAINT, IcyFraming  # noqa: E402

# Audio sent ahead of the clock, as a live server's small burst.
LEAD_SECONDS = 0.5
CHUNK = BYTES_PER_SECOND // 10

log_path = None


def log(line):
    log_event(log_path, line)


class Station:
    """One server's state across its connections."""

    def __init__(self, name, mp3, good_seconds):
        self.name = name
        self.mp3 = mp3
        self.good_seconds = good_seconds
        self.lock = threading.Lock()
        self.connections = 0
        self.faulted = False
        self.back_said = False

    def say_back(self):
        with self.lock:
            if self.faulted and not self.back_said:
                self.back_said = True
                log(self.name + " back")

    def say_fault(self):
        with self.lock:
            self.faulted = True
        log(self.name + " fault")


class Audio:
    """Sends the looped MP3 at its real rate, a little ahead of the clock;
    with a title, as ICY with that StreamTitle every ICY_METAINT bytes."""

    def __init__(self, conn, mp3, title=None):
        self.conn = conn
        self.mp3 = mp3
        self.position = 0
        self.started = time.monotonic()
        self.sent = 0
        self.title = title
        self.framing = IcyFraming()

    def with_metadata(self, piece):
        if self.title is None:
            return piece
        return self.framing.frame(piece, lambda: self.title)

    def restart_clock(self):
        self.started = time.monotonic()
        self.sent = 0

    def play(self, seconds=None):
        """False once the peer is gone or the servers stop."""
        until = None if seconds is None else self.sent + int(seconds * BYTES_PER_SECOND)
        while not stopping.is_set() and (until is None or self.sent < until):
            take = CHUNK if until is None else min(CHUNK, until - self.sent)
            piece = self.mp3[self.position:self.position + take]
            if len(piece) < take:
                piece += self.mp3[:take - len(piece)]
            self.position = (self.position + take) % len(self.mp3)
            try:
                self.conn.sendall(self.with_metadata(piece))
            except OSError:
                return False
            self.sent += take
            ahead = self.sent / BYTES_PER_SECOND - (time.monotonic() - self.started) - LEAD_SECONDS
            if ahead > 0:
                stopping.wait(ahead)
        return not stopping.is_set()


def serve_faulting(station, conn, fault, first, title=None):
    if title is None:
        conn.sendall(AUDIO_HEAD)
    else:
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Dropping\r\n"
                     b"icy-metaint: %d\r\n\r\n" % ICY_METAINT)
    audio = Audio(conn, station.mp3, title)
    if not first:
        station.say_back()
        audio.play()
        return
    if not audio.play(station.good_seconds):
        return
    station.say_fault()
    if fault in ("pause-short", "pause"):
        stopping.wait(2 if fault == "pause-short" else 6)
        audio.restart_clock()
    elif fault == "garbage":
        noise = random.Random(7)
        end = time.monotonic() + 8
        while time.monotonic() < end and not stopping.is_set():
            try:
                conn.sendall(noise.randbytes(CHUNK))
            except OSError:
                return
            stopping.wait(CHUNK / BYTES_PER_SECOND)
        audio.restart_clock()
    elif fault in ("close", "once", "icy"):
        return
    elif fault == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return
    elif fault == "stall":
        say_nothing_until_closed(conn, stopping)
        return
    station.say_back()
    audio.play()


FINITE_SECONDS = 3


def serve(station, conn, port, finite_mp3):
    request = read_request(conn, REQUEST_SECONDS)
    path = request_path(request)
    with station.lock:
        station.connections += 1
        number = station.connections
        first = number == 1
    log("%s connect %s" % (station.name, path))
    name = station.name
    if name == "finite":
        conn.sendall(ok_head(b"audio/mpeg", len(finite_mp3)))
        Audio(conn, finite_mp3).play(len(finite_mp3) / BYTES_PER_SECOND)
    elif name == "drops":
        conn.sendall(AUDIO_HEAD + station.mp3[:BYTES_PER_SECOND // 8])
    elif name == "once" and not first:
        conn.sendall(NOT_FOUND)
    elif name == "icy":
        serve_faulting(station, conn, "icy", first, "Connection %d" % number)
    elif name == "playlist":
        if path == "/list.m3u":
            body = b"#EXTM3U\n#EXTINF:-1,Entry\nhttp://127.0.0.1:%d/entry\n" % port
            send_whole(conn, b"audio/x-mpegurl", body)
        else:
            with station.lock:
                station.entries = getattr(station, "entries", 0) + 1
                first_entry = station.entries == 1
            serve_faulting(station, conn, "close", first_entry)
    else:
        serve_faulting(station, conn, name, first)


def listen(station, finite_mp3):
    port, _ = serve_connections(lambda conn: serve(station, conn, port, finite_mp3), stopping)
    return port


NAMES = ("pause-short", "pause", "garbage", "close", "reset", "stall", "once", "icy", "finite",
         "drops", "playlist")


def main():
    global log_path
    parser = server_arguments()
    parser.add_argument("--good-seconds", type=float, default=3)
    args = parser.parse_args()
    names = args.names or list(NAMES)
    for name in names:
        if name not in NAMES:
            parser.error("no such server: " + name)
    log_path = args.log

    def start_servers(directory):
        mp3 = encode_tone(directory, args.tone, 10, args.volume)
        finite_mp3 = mp3[:FINITE_SECONDS * BYTES_PER_SECOND]
        addresses = []
        for name in names:
            port = listen(Station(name, mp3, args.good_seconds), finite_mp3)
            path = "/list.m3u" if name == "playlist" else "/stream"
            addresses.append("%s http://127.0.0.1:%d%s" % (name, port, path))
        return addresses

    serve_from_temp_dir("kaldo-dropping-servers-", start_servers, args.max_seconds)


if __name__ == "__main__":
    main()
