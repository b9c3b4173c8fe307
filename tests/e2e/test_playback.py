"""Playing stations through the binary, judged by what the sound card hears.

Runs inside the sound lab (tests/harness/soundlab run), which gives a null
sink to listen to and live tone stations on loopback.
"""

import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

import soundlab_lib as lab

from kaldo_e2e import (PARSE_FAILED, TIMEOUT, ProgramTestCase, centre, click, extents,
                       file_state, role, screen_size, stations_in, wait_for,
                       window_geometry, write_station_file, xdotool, descendants)


def playing(url):
    return f"Playing stream from URL: {url}\n"


def stopping(url):
    return f"Stopping stream from URL: {url}\n"


class SoundTestCase(ProgramTestCase):
    def assertHears(self, present, absent=()):
        self.assertTrue(lab.wait_for_tones(set(present), absent=set(absent), timeout=TIMEOUT),
                        f"did not hear {sorted(present)} without {sorted(absent)}")

    def assertSilent(self):
        self.assertTrue(lab.wait_for_silence(timeout=TIMEOUT), "the sound did not stop")

    def assertRowsPlayTogetherAndStopApart(self, rows):
        """Rows of the 440 Hz and the 660 Hz station: each Play adds its tone,
        the first row's Stop takes only its own away."""
        click(rows[0][0])
        self.assertHears({440}, absent={660})
        click(rows[1][0])
        self.assertHears({440, 660})
        click(rows[0][1])
        self.assertHears({660}, absent={440})


class PlayStopRestartTest(SoundTestCase):
    def test_add_play_stop_close_while_playing_and_start_again(self):
        low, high = lab.stream_url(440), lab.stream_url(660)
        program = self.start()
        program.add_station(low)
        rows = program.add_station(high)
        wait_for(lambda: os.path.exists(self.path()) and len(stations_in(self.path())) == 2,
                 "both stations in the file")
        saved = file_state(self.path())
        self.assertSilent()

        click(rows[0][0])
        self.assertHears({440}, absent={660})
        click(rows[0][1])
        program.wait_output(stopping(low))
        self.assertSilent()
        click(rows[1][0])
        self.assertHears({660}, absent={440})

        # Closed while a station plays: no Stop, no save, the sound ends with it.
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(),
                         PARSE_FAILED + playing(low) + stopping(low) + playing(high))
        self.assertEqual(file_state(self.path()), saved)
        self.assertSilent()

        # The rows come back in their order, and play: the first row is 440 Hz.
        program = self.start()
        rows = program.wait_rows(2)
        self.assertEqual(len(rows), 2)
        self.assertRowsPlayTogetherAndStopApart(rows)
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), playing(low) + playing(high) + stopping(low))
        self.assertEqual(file_state(self.path()), saved)


class PastedAndTypedTextTest(SoundTestCase):
    def test_a_pasted_url_with_blanks_and_a_line_break_and_a_server_without_scheme_play(self):
        pasted = "  " + lab.stream_url(440) + " \n"
        server = re.sub(r"^http://", "", lab.stream_url(660))
        self.assertNotEqual(server, lab.stream_url(660))
        program = self.start()
        program.add_station(pasted, paste=True)
        rows = program.add_station(server)
        wait_for(lambda: os.path.exists(self.path()) and len(stations_in(self.path())) == 2,
                 "both stations in the file")
        self.assertEqual([station[0] for station in stations_in(self.path())], [pasted, server])

        self.assertRowsPlayTogetherAndStopApart(rows)
        click(rows[1][1])
        program.wait_output(stopping(server))
        self.assertSilent()
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), PARSE_FAILED + playing(pasted) + playing(server) +
                         stopping(pasted) + stopping(server))
        self.assertEqual(station_lines(program), [])


class LongListTest(SoundTestCase):
    COUNT = 80

    def test_a_real_mouse_scrolls_to_the_last_of_80_rows_and_plays_it(self):
        port = os.environ["KALDO_TEST_ICECAST_PORT"]
        last = lab.stream_url(440)
        urls = [f"http://127.0.0.1:{port}/unplayed-{i}.mp3" for i in range(self.COUNT - 1)]
        write_station_file(self.path(), urls + [last])
        saved = file_state(self.path())

        program = self.start()
        self.assertEqual(len(program.wait_rows(self.COUNT)), self.COUNT)
        screen_w, screen_h = screen_size()
        x, y, w, h = window_geometry(program.pid)
        self.assertTrue(0 <= x and 0 <= y and x + w <= screen_w and y + h <= screen_h,
                        f"window at {(x, y, w, h)} on a {screen_w}x{screen_h} screen")

        panes = [n for n in descendants(program.frame()) if role(n) == "scroll pane"]
        self.assertEqual(len(panes), 1)
        pane_x, pane_y, pane_w, pane_h = extents(panes[0])
        self.assertLessEqual(pane_y + pane_h, y + h)

        def last_play_visible():
            _, top, _, height = extents(program.rows()[-1][0])
            return top >= pane_y and top + height <= pane_y + pane_h

        self.assertFalse(last_play_visible(), "the last row is in view without scrolling")
        xdotool("mousemove", "--sync", pane_x + pane_w // 2, pane_y + pane_h // 2)
        for _ in range(100):
            if last_play_visible():
                break
            xdotool("click", "--repeat", "5", "--delay", "20", "5")
        wait_for(last_play_visible, "the last row to scroll into view")

        play_x, play_y = centre(program.rows()[-1][0])
        self.assertTrue(0 <= play_x < screen_w and 0 <= play_y < screen_h)
        xdotool("mousemove", "--sync", play_x, play_y, "click", "1")
        program.wait_output(playing(last))
        self.assertHears({440})
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), playing(last))
        self.assertEqual(file_state(self.path()), saved)


def station_lines(program):
    return re.findall(r"^Station .*$", program.stderr(), re.M)


class MediaServer:
    """tests/media/playback/media_server.py: video beside sound, made at its start."""

    def __init__(self, test):
        self._dir = tempfile.TemporaryDirectory(prefix="kaldo-e2e-media-")
        script = os.path.join(os.environ["KALDO_SOURCE_DIR"], "tests/media/playback/media_server.py")
        self.process = subprocess.Popen(["/usr/bin/python3", script, "--dir", self._dir.name],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        self.base = None
        # Readiness is its "ready" line; a start that never gets there is
        # ended, which ends the reading too.
        guard = threading.Timer(600, self.process.kill)
        guard.start()
        try:
            for line in self.process.stdout:
                if line.startswith("base "):
                    self.base = line.split()[1]
                if line.strip() == "ready":
                    return
        finally:
            guard.cancel()
        raise AssertionError("media_server.py did not get ready")

    def close(self):
        self.process.stdin.close()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()
        self._dir.cleanup()


class StationLinesTest(SoundTestCase):
    def test_a_failing_station_says_why_on_stderr_and_a_playing_one_says_nothing(self):
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        refused = "http://127.0.0.1:%d/live" % closed.getsockname()[1]
        good = lab.stream_url(440)
        program = self.start()
        program.add_station(refused)
        rows = program.add_station(good)

        click(rows[0][0])
        line = f"Station {refused}: could not connect: Connection refused"
        wait_for(lambda: line in station_lines(program), "the refused station's line")
        click(rows[1][0])
        self.assertHears({440})
        click(rows[1][1])
        program.wait_output(stopping(good))
        self.assertClosesCleanly(program)
        self.assertEqual(station_lines(program), [line])
        self.assertEqual(program.stdout(),
                         PARSE_FAILED + playing(refused) + playing(good) + stopping(good))

    def test_a_station_with_video_plays_its_sound_beside_another_and_the_program_lives(self):
        media = MediaServer(self)
        video = media.base + "/av.mp4"
        good = lab.stream_url(440)
        program = self.start()
        program.add_station(good)
        rows = program.add_station(video)
        click(rows[0][0])
        self.assertHears({440})
        click(rows[1][0])
        self.assertHears({440, 1000})
        click(rows[1][1])
        self.assertHears({440}, absent={1000})
        self.assertIsNone(program.process.poll(), program.stderr())
        self.assertClosesCleanly(program)
        self.assertEqual(station_lines(program), [])


if __name__ == "__main__":
    unittest.main()
