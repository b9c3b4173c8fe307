#!/usr/bin/python3
"""A loopback station that starts its body where the test says, for the
station start tests. It relays the sound lab's live tone mounts, so it has
nothing to encode and is up at once.

    station_starts_server.py --mp3 URL --ogg URL [--max-seconds N]

Prints "base http://127.0.0.1:PORT" and "ready", and serves until its standard
input closes or --max-seconds pass.

Paths: /<start>/<framing>/<pacing>
  start    lrc    the MP3 body starts at a "[" with no line feed in the 128
                  bytes after it (what subtitle finders take for LRC lyrics)
           frame  the MP3 body starts at a frame header
           ogg    the Ogg mount as Icecast serves it
  framing  icy    ICY metadata every 8192 bytes (when the client asks for it),
                  each block with a new StreamTitle "Start title N"
           plain  none
  pacing   blocks the body in 1400-byte blocks, as Icecast sends it
           pieces 500-byte pieces with 20 ms between them
"""

import argparse
import http.client
import itertools
import os
import socket
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from loopback_http import NOT_FOUND, read_request, request_path, serve_connections  # noqa: E402
from server_life import serve_until_stdin_closes  # noqa: E402
from stream_framing import ICY_METAINT, IcyFraming  # noqa: E402

stopping = threading.Event()
args = None


def upstream(url):
    """The lab mount's body, as a chunk iterator."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    connection.request("GET", parts.path)
    response = connection.getresponse()
    if response.status != 200:
        raise OSError("upstream answered %d" % response.status)
    while not stopping.is_set():
        chunk = response.read1(65536)
        if not chunk:
            return
        yield chunk


def lrc_start(data):
    """Where a "[" with no line feed in the next 128 bytes starts, or -1."""
    at = data.find(b"[")
    while at >= 0 and at + 129 <= len(data):
        if b"\n" not in data[at + 1:at + 129]:
            return at
        at = data.find(b"[", at + 1)
    return -1


def mp3_frame_length(data, at):
    """The length of the MPEG-1 layer III frame at `at`, or 0 if none is."""
    if at + 4 > len(data) or data[at] != 0xFF or (data[at + 1] & 0xFE) != 0xFA:
        return 0
    bitrates = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0)
    bitrate = bitrates[data[at + 2] >> 4]
    rate = (44100, 48000, 32000, 0)[(data[at + 2] >> 2) & 3]
    if not bitrate or not rate:
        return 0
    return 144000 * bitrate // rate + ((data[at + 2] >> 1) & 1)


def frame_start(data):
    """Where three MP3 frames in a row start, or -1."""
    for at in range(len(data)):
        position, frames = at, 0
        while frames < 3 and mp3_frame_length(data, position):
            position += mp3_frame_length(data, position)
            frames += 1
        if frames == 3:
            return at
    return -1


def body(start):
    """The station's body from the chosen start on."""
    chunks = upstream(args.ogg if start == "ogg" else args.mp3)
    if start == "ogg":
        yield from chunks
        return
    find = lrc_start if start == "lrc" else frame_start
    head = b""
    for chunk in chunks:
        head += chunk
        at = find(head)
        if at >= 0:
            yield head[at:]
            break
        head = head[-4096:]
    yield from chunks


def with_icy(chunks):
    """ICY framing, each block with the next "Start title N"."""
    framing = IcyFraming()
    titles = itertools.count(1)
    for chunk in chunks:
        yield framing.frame(chunk, lambda: "Start title %d" % next(titles))


def in_pieces(chunks, size):
    pending = b""
    for chunk in chunks:
        pending += chunk
        while len(pending) >= size:
            yield pending[:size]
            pending = pending[size:]


def serve(conn):
    request = read_request(conn, 10)
    parts = request_path(request).strip("/").split("/")
    if (len(parts) != 3 or parts[0] not in ("lrc", "frame", "ogg") or
            parts[1] not in ("icy", "plain") or parts[2] not in ("blocks", "pieces")):
        conn.sendall(NOT_FOUND)
        return
    start, framing, pacing = parts
    icy = framing == "icy" and b"icy-metadata: 1" in request.lower()
    kind = b"application/ogg" if start == "ogg" else b"audio/mpeg"
    head = b"HTTP/1.0 200 OK\r\nContent-Type: " + kind + b"\r\nicy-name: Start station\r\n"
    if icy:
        head += b"icy-metaint: %d\r\n" % ICY_METAINT
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(head + b"\r\n")
    chunks = body(start)
    if icy:
        chunks = with_icy(chunks)
    size, pause = (1400, 0) if pacing == "blocks" else (500, 0.02)
    for piece in in_pieces(chunks, size):
        if stopping.is_set():
            return
        conn.sendall(piece)
        if pause:
            stopping.wait(pause)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--mp3", required=True)
    parser.add_argument("--ogg", required=True)
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()

    port, accepting = serve_connections(serve, stopping, backlog=16)
    serve_until_stdin_closes(["base http://127.0.0.1:%d" % port], args.max_seconds)
    stopping.set()
    accepting.join()


if __name__ == "__main__":
    main()
