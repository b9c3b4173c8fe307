"""The life every test server leads: it says where it serves and that it is
ready, serves while the test that started it holds its standard input open,
and stops when that closes (the test ended, or died) or when max_seconds pass,
so that no server outlives a test run."""

import os
import select
import sys
import time


def announce_ready(lines=()):
    """Prints each line, then "ready", for the test that waits for it."""
    for line in lines:
        print(line)
    print("ready", flush=True)


def wait_for_stdin_to_close(max_seconds):
    """Returns once standard input is closed, or after max_seconds."""
    deadline = time.monotonic() + max_seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        readable, _, _ = select.select([sys.stdin], [], [], min(left, 0.5))
        if readable and not os.read(sys.stdin.fileno(), 4096):
            return


def serve_until_stdin_closes(lines, max_seconds):
    announce_ready(lines)
    wait_for_stdin_to_close(max_seconds)
