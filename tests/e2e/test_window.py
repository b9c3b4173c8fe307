"""The window, adding stations and starting the program, through the binary."""

import os
import subprocess
import unittest

from kaldo_e2e import (BINARY, IN_CREATE, IN_MOVED_TO, PARSE_FAILED, READS, STATION_FILE,
                       TIMEOUT, TITLE, WRITES, ProgramTestCase, descendants, extents, file_state,
                       program_environment, role, stations_in, wait_for, watching,
                       write_station_file, xdotool, centre, click)


class FirstStartTest(ProgramTestCase):
    def test_empty_directory_shows_the_bare_window_and_writes_nothing(self):
        with watching(self.workdir, WRITES) as watch:
            program = self.start()
            program.wait_output(PARSE_FAILED)

            self.assertEqual(program.frame().name, TITLE)
            labels = [n for n in descendants(program.frame()) if role(n) == "label"]
            self.assertEqual([n.name for n in labels], ["Enter Stream URL:"])
            entry, button = program.entry(), program.add_button()
            self.assertEqual(program.entry_text(), "")
            self.assertEqual(program.stray_station_buttons(), [])
            # Prompt, entry and button stand top to bottom in that order.
            tops = [extents(n)[1] for n in (labels[0], entry, button)]
            self.assertEqual(tops, sorted(tops))
            self.assertEqual(len(set(tops)), 3)

            self.assertClosesCleanly(program)
            self.assertEqual(program.stdout(), PARSE_FAILED)
            self.assertEqual(watch.events(), [])
        self.assertEqual(os.listdir(self.workdir), [])


class AddStationTest(ProgramTestCase):
    URLS = ["http://127.0.0.1:8000/first.mp3",
            # Reserved XML characters and non-ASCII text go through unchanged.
            "http://127.0.0.1:8000/live?a=1&b=<2>&c=\"Åsa\" ünd 電台"]

    def test_each_click_adds_a_row_and_saves_the_whole_list(self):
        program = self.start()
        program.wait_output(PARSE_FAILED)
        for count, url in enumerate(self.URLS, start=1):
            rows = program.add_station(url)
            self.assertEqual(len(rows), count)
            # The rows show no text: a screen reader learns each row's URL.
            self.assertEqual([(play.description, stop.description) for play, stop in rows],
                             [(u, u) for u in self.URLS[:count]])
            wait_for(lambda: os.path.exists(self.path()) and
                     len(stations_in(self.path())) == count, "the station file")
            self.assertEqual(stations_in(self.path()),
                             [(u, "Unknown Location", "0.000000", "0.000000")
                              for u in self.URLS[:count]])
        # The entry keeps its text: the same URL can be added again.
        self.assertEqual(program.entry_text(), self.URLS[-1])
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), PARSE_FAILED)
        self.assertEqual(sorted(os.listdir(self.workdir)), [STATION_FILE])

    def test_empty_entry_adds_nothing(self):
        program = self.start()
        click(program.add_button())
        program.wait_output("URL input is empty\n")
        self.assertEqual(program.rows(), [])
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), PARSE_FAILED + "URL input is empty\n")
        self.assertEqual(os.listdir(self.workdir), [])


class EnterKeyTest(ProgramTestCase):
    def test_enter_in_the_entry_adds_nothing(self):
        url = "http://127.0.0.1:8000/enter.mp3"
        program = self.start()
        program.type_url(url)
        x, y = centre(program.entry())
        xdotool("mousemove", "--sync", x, y, "click", "1")
        xdotool("key", "End", "Return", "KP_Enter")
        # Keys are handled in order: once the marker is in the entry, both
        # Enter keys have been handled too.
        xdotool("type", "#")
        wait_for(lambda: program.entry_text() == url + "#", "the typed marker")
        self.assertEqual(program.rows(), [])
        self.assertFalse(os.path.exists(self.path()))
        self.assertClosesCleanly(program)
        self.assertEqual(program.stdout(), PARSE_FAILED)


class ArgumentsTest(ProgramTestCase):
    CASES = [
        ["other.sumra"],
        ["http://127.0.0.1:8000/argument.mp3"],
        ["--no-such-option", "-x", "value"],
        ["--", "http://127.0.0.1:8000/after-dashes.mp3"],
    ]

    def test_arguments_that_are_no_toolkit_options_change_nothing(self):
        stored = "http://127.0.0.1:8000/stored.mp3"
        write_station_file(self.path(), [stored])
        before = file_state(self.path())
        for args in self.CASES:
            with self.subTest(args=args):
                program = self.start(args=args)
                self.assertEqual(len(program.wait_rows(1)), 1)
                self.assertEqual(program.entry_text(), "")
                self.assertEqual(program.add_button().name, "Add Stream")
                self.assertClosesCleanly(program)
                self.assertEqual(program.stdout(), "")
                self.assertEqual(file_state(self.path()), before)
                self.assertEqual(os.listdir(self.workdir), [STATION_FILE])


class TwoInstancesTest(ProgramTestCase):
    def test_two_starts_are_independent_windows(self):
        first = self.start()
        second = self.start()
        self.assertNotEqual(first.app(), second.app())
        self.assertEqual(len(first.frames()), 1)
        self.assertEqual(len(second.frames()), 1)

        first.add_station("http://127.0.0.1:8000/one.mp3")
        self.assertEqual(second.rows(), [])
        second.add_station("http://127.0.0.1:8000/two.mp3")
        second.add_station("http://127.0.0.1:8000/three.mp3")
        self.assertEqual(len(first.rows()), 1)

        self.assertClosesCleanly(first)
        # The other one goes on working after the first has gone.
        self.assertEqual(len(second.add_station("http://127.0.0.1:8000/four.mp3")), 3)
        self.assertClosesCleanly(second)
        self.assertEqual([s[0] for s in stations_in(self.path())],
                         ["http://127.0.0.1:8000/two.mp3", "http://127.0.0.1:8000/three.mp3",
                          "http://127.0.0.1:8000/four.mp3"])


class NoDisplayTest(ProgramTestCase):
    def test_without_a_display_the_toolkit_ends_it_before_the_station_file(self):
        write_station_file(self.path(), ["http://127.0.0.1:8000/stored.mp3"])
        before = file_state(self.path())
        env = program_environment(DISPLAY=None, WAYLAND_DISPLAY=None, GDK_BACKEND=None)
        with watching(self.workdir, READS | WRITES | IN_CREATE | IN_MOVED_TO) as watch:
            # The watch sees an open of the file: its silence below means something.
            with open(self.path(), "rb"):
                pass
            wait_for(watch.events, "the watch to see a known open")
            result = subprocess.run([BINARY], cwd=self.workdir, env=env, capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=TIMEOUT)
            events = watch.events()
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"display", result.stderr)
        self.assertEqual(events, [])
        self.assertEqual(file_state(self.path()), before)
        self.assertEqual(os.listdir(self.workdir), [STATION_FILE])


if __name__ == "__main__":
    unittest.main()
