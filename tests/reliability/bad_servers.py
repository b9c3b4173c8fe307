#!/usr/bin/python3
"""Loopback stream servers that misbehave, for the reliability tests.

    bad_servers.py [--max-seconds N] [--log FILE] [--tone HZ] [--volume V]
                   [--tls-dir DIR] [NAME...]

Starts one server per NAME (default: all) on a free 127.0.0.1 port, prints
"NAME URL" for each and then "ready", and serves until its standard input
closes or --max-seconds pass. Every accepted connection is appended to --log
as "NAME". Plain sockets only; each connection ends with the servers.

The well-behaved stations, started only when named: icy is MP3 of a tone at
its real bit rate, with an ICY StreamTitle that changes every second;
shoutcast-v1 the same with the "ICY 200 OK" status line of SHOUTcast 1
servers; hls the tone as AAC in MPEG-TS segments behind an HLS playlist;
https the icy station over TLS with DIR/server.pem and https-untrusted the
same with DIR/untrusted.pem (keys beside them, as made by with_test_ca); ends
2 s of the tone with its Content-Length, a finite resource that ends. A
failed TLS handshake is logged as "NAME handshake-failed".
"""

import argparse
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from loopback_http import (NOT_FOUND, close_connection, ok_head, read_request,  # noqa: E402
                           request_path, say_nothing_until_closed, send_whole,
                           serve_connections)
from server_life import serve_until_stdin_closes  # noqa: E402
from stream_framing import ICY_METAINT, IcyFraming, ts_cuts  # noqa: E402

BITRATE = 128000
BYTES_PER_SECOND = BITRATE // 8
# Encoding takes well under a second on an idle machine; only a hang runs
# into this.
ENCODE_HANG_SECONDS = 240

stopping = threading.Event()
log_lock = threading.Lock()


def log_event(path, line):
    """Appends the line to the log at path, if there is one, at once."""
    if not path:
        return
    with log_lock:
        with open(path, "a") as log:
            log.write(line + "\n")


def encode_tone(directory, frequency, seconds, volume):
    """A CBR MP3 of a sine tone, made with the installed GStreamer."""
    path = os.path.join(directory, "tone%d.mp3" % frequency)
    buffers = int(seconds * 44100 / 1024) + 1
    subprocess.run(
        ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=%d" % frequency,
         "volume=%g" % volume, "num-buffers=%d" % buffers, "!", "audio/x-raw,rate=44100,channels=1",
         "!", "audioconvert", "!", "lamemp3enc", "target=bitrate", "bitrate=%d" % (BITRATE // 1000),
         "cbr=true", "!", "filesink", "location=" + path],
        check=True, timeout=ENCODE_HANG_SECONDS)
    with open(path, "rb") as f:
        return f.read()


# The time a client has to send its request head.
REQUEST_SECONDS = 5.0
AUDIO_HEAD = ok_head(b"audio/mpeg")


def send_paced(conn, data, per_second, chunk):
    """Sends data at about per_second bytes a second; False once the peer is gone."""
    interval = chunk / per_second
    for start in range(0, len(data), chunk):
        if stopping.is_set():
            return False
        try:
            conn.sendall(data[start:start + chunk])
        except OSError:
            return False
        stopping.wait(interval)
    return True


def audio_forever(mp3):
    while True:
        yield mp3


def serve_closes_mid_stream(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    conn.sendall(AUDIO_HEAD)
    send_paced(conn, mp3[:BYTES_PER_SECOND * 2], BYTES_PER_SECOND, 4000)


def serve_never_answers(conn, port, mp3):
    # Takes the request and says nothing, ever.
    say_nothing_until_closed(conn, stopping)


def serve_slow(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    send_paced(conn, AUDIO_HEAD + mp3, 3, 1)


def serve_html(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    body = (b"<!DOCTYPE html>\n<html><head><title>Not a stream</title></head>\n"
            b"<body><h1>Welcome</h1><p>This is a web page, not audio.</p></body></html>\n")
    send_whole(conn, b"text/html; charset=utf-8", body)


def serve_garbage(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    conn.sendall(AUDIO_HEAD)
    noise = random.Random(port)
    while not stopping.is_set():
        if not send_paced(conn, noise.randbytes(64 * 1024), 64 * 1024, 8192):
            return


def serve_garbage_no_http(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    noise = random.Random(port + 1)
    send_paced(conn, noise.randbytes(256 * 1024), 64 * 1024, 8192)


def serve_endless_header(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    conn.sendall(b"HTTP/1.0 200 OK\r\n")
    n = 0
    while not stopping.is_set():
        lines = b"".join(b"X-Filler-%d: %s\r\n" % (n + i, b"x" * 100) for i in range(100))
        n += 100
        if not send_paced(conn, lines, 100 * 1024, len(lines)):
            return


def serve_redirect_loop(conn, port, mp3):
    request = read_request(conn, REQUEST_SECONDS)
    # /a sends to /b and /b back to /a.
    target = b"/b" if b" /a" in request.split(b"\r\n", 1)[0] else b"/a"
    conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:%d%s\r\n"
                 b"Content-Length: 0\r\n\r\n" % (port, target))


def serve_icy(conn, port, mp3, status_line=b"HTTP/1.0 200 OK"):
    request = read_request(conn, REQUEST_SECONDS)
    metadata = b"icy-metadata: 1" in request.lower()
    head = (status_line + b"\r\nContent-Type: audio/mpeg\r\nicy-name: Soak station\r\n"
            b"icy-br: %d\r\n" % (BITRATE // 1000))
    if metadata:
        head += b"icy-metaint: %d\r\n" % ICY_METAINT
    conn.sendall(head + b"\r\n")
    position = 0      # in the MP3 data
    framing = IcyFraming()
    chunk = BYTES_PER_SECOND // 10
    started = time.monotonic()
    sent = 0
    while not stopping.is_set():
        piece = mp3[position:position + chunk]
        position = (position + len(piece)) % len(mp3)
        sent += len(piece)
        if metadata:
            out = framing.frame(piece, lambda: "Soak title %d" % int(time.monotonic()))
        else:
            out = piece
        try:
            conn.sendall(out)
        except OSError:
            return
        # Real time: never more than half a second ahead of the clock.
        ahead = sent / BYTES_PER_SECOND - (time.monotonic() - started) - 0.5
        if ahead > 0:
            stopping.wait(ahead)


def serve_ends(conn, port, mp3):
    read_request(conn, REQUEST_SECONDS)
    body = mp3[:BYTES_PER_SECOND * 2]
    conn.sendall(ok_head(b"audio/mpeg", len(body)))
    send_paced(conn, body, BYTES_PER_SECOND, 4000)


def serve_shoutcast_v1(conn, port, mp3):
    serve_icy(conn, port, mp3, b"ICY 200 OK")


hls_directory = None


def encode_hls(directory, frequency, seconds, volume):
    """A VOD HLS playlist of the tone in one-second MPEG-TS segments.

    The stream is muxed into one file and cut at its PAT packets here:
    hlssink2 now and then never finishes on a loaded machine, and the
    servers would never get ready."""
    buffers = int(seconds * 44100 / 1024) + 1
    whole = os.path.join(directory, "whole.ts")
    subprocess.run(
        ["gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=%d" % frequency,
         "volume=%g" % volume, "num-buffers=%d" % buffers, "!", "audio/x-raw,rate=44100,channels=1",
         "!", "audioconvert", "!", "avenc_aac", "!", "aacparse", "!", "mpegtsmux", "!",
         "filesink", "location=" + whole],
        check=True, timeout=ENCODE_HANG_SECONDS)
    with open(whole, "rb") as f:
        stream = f.read()
    os.unlink(whole)
    cuts = ts_cuts(stream, seconds)
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-MEDIA-SEQUENCE:0",
             "#EXT-X-TARGETDURATION:%d" % (int(seconds * max(
                 b - a for a, b in zip(cuts, cuts[1:])) / len(stream)) + 1)]
    for number, (start, end) in enumerate(zip(cuts, cuts[1:])):
        name = "segment%05d.ts" % number
        with open(os.path.join(directory, name), "wb") as f:
            f.write(stream[start:end])
        lines += ["#EXTINF:%.3f," % (seconds * (end - start) / len(stream)), name]
    lines.append("#EXT-X-ENDLIST")
    with open(os.path.join(directory, "live.m3u8"), "w") as f:
        f.write("\n".join(lines) + "\n")


def serve_hls(conn, port, mp3):
    request = read_request(conn, REQUEST_SECONDS)
    name = os.path.basename(request_path(request))
    path = os.path.join(hls_directory, name)
    if not name or not os.path.isfile(path):
        conn.sendall(NOT_FOUND)
        return
    with open(path, "rb") as f:
        body = f.read()
    kind = b"application/vnd.apple.mpegurl" if name.endswith(".m3u8") else b"video/mp2t"
    send_whole(conn, kind, body)


WELL_BEHAVED = ("icy", "shoutcast-v1", "hls", "https", "https-untrusted", "ends")
TLS_CERTIFICATES = {"https": "server", "https-untrusted": "untrusted"}
tls_contexts = {}

SERVERS = {
    "closes-mid-stream": serve_closes_mid_stream,
    "never-answers": serve_never_answers,
    "slow": serve_slow,
    "html": serve_html,
    "garbage": serve_garbage,
    "garbage-no-http": serve_garbage_no_http,
    "endless-header": serve_endless_header,
    "redirect-loop": serve_redirect_loop,
    "icy": serve_icy,
    "shoutcast-v1": serve_shoutcast_v1,
    "hls": serve_hls,
    "https": serve_icy,
    "https-untrusted": serve_icy,
    "ends": serve_ends,
}


def serve_over_tls(conn, name, port, mp3, log):
    conn.settimeout(10)
    try:
        tls = tls_contexts[name].wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        log_event(log, name + " handshake-failed")
        raise
    try:
        tls.settimeout(None)
        SERVERS[name](tls, port, mp3)
    finally:
        # The plain socket is detached from the connection now.
        close_connection(tls)


def listen(name, mp3, log):
    def serve(conn):
        log_event(log, name)
        if name in tls_contexts:
            serve_over_tls(conn, name, port, mp3, log)
        else:
            SERVERS[name](conn, port, mp3)

    port, _ = serve_connections(serve, stopping)
    return port


def server_arguments():
    """The options that BadServers gives every server script of this folder."""
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*")
    parser.add_argument("--max-seconds", type=float, default=900)
    parser.add_argument("--log")
    parser.add_argument("--tone", type=int, default=880)
    parser.add_argument("--volume", type=float, default=0.2)
    return parser


def serve_from_temp_dir(prefix, start_servers, max_seconds):
    """Calls start_servers(directory) with a new temporary directory for what
    the servers need; it starts them and returns their "NAME URL" lines. Then
    serves until standard input closes, stops every server and removes the
    directory."""
    directory = tempfile.mkdtemp(prefix=prefix)
    try:
        serve_until_stdin_closes(start_servers(directory), max_seconds)
    finally:
        stopping.set()
        shutil.rmtree(directory, ignore_errors=True)
        time.sleep(0.3)


def main():
    parser = server_arguments()
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    names = args.names or [n for n in SERVERS if n not in WELL_BEHAVED]
    for name in names:
        if name not in SERVERS:
            parser.error("no such server: " + name)
        if name in TLS_CERTIFICATES:
            if not args.tls_dir:
                parser.error(name + " needs --tls-dir")
            base = os.path.join(args.tls_dir, TLS_CERTIFICATES[name])
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(base + ".pem", base + ".key")
            tls_contexts[name] = context

    def start_servers(directory):
        global hls_directory
        mp3 = encode_tone(directory, args.tone, 10, args.volume)
        if "hls" in names:
            hls_directory = os.path.join(directory, "hls")
            os.mkdir(hls_directory)
            encode_hls(hls_directory, args.tone, 30, args.volume)
        paths = {"redirect-loop": "/a", "hls": "/live.m3u8"}
        addresses = []
        for name in names:
            path = paths.get(name, "/stream")
            scheme = "https" if name in tls_contexts else "http"
            addresses.append("%s %s://127.0.0.1:%d%s" %
                             (name, scheme, listen(name, mp3, args.log), path))
        return addresses

    serve_from_temp_dir("kaldo-bad-servers-", start_servers, args.max_seconds)


if __name__ == "__main__":
    main()
