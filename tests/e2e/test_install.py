"""What `cmake --install` puts on the system, checked by the desktop's own
validators, and the menu entry started the way a launcher starts it."""

import configparser
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from kaldo_e2e import (STATION_FILE, TIMEOUT, ProgramTestCase, stations_in, x_window_of)

APP_ID = "io.github.kaldo_sumra.KaldoSumra"
BUILD_DIR = os.environ.get("KALDO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KALDO_SOURCE_DIR", "")
PREFIXES = ["/usr", "/opt/kaldo sumra"]


def install(prefix):
    destdir = tempfile.mkdtemp(prefix="kaldo-install-")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=destdir), timeout=TIMEOUT)
    return destdir, destdir + prefix


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}


def exec_arguments(value):
    """Splits an Exec value as the Desktop Entry rules say: string escapes
    first, then arguments, double-quoted ones with backslash escapes."""
    value = re.sub(r"\\(.)", lambda m: STRING_ESCAPES.get(m.group(1), m.group(0)), value)
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            current += value[i + 1]
            i += 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                args.append(current)
            current, started = "", False
        else:
            current, started = current + c, True
        i += 1
    if started:
        args.append(current)
    return args


def program_messages():
    """The fixed part of every line the program prints."""
    messages = set()
    for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            for literal in re.findall(r'g_print\(\s*"((?:[^"\\]|\\.)*)"', f.read()):
                messages.add(re.split(r"%|: |\\n", literal)[0].strip())
    return messages


def rendered_man_page(path):
    result = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", path],
                            capture_output=True, text=True, timeout=TIMEOUT,
                            env=dict(os.environ, MANWIDTH="1000", MAN_KEEP_FORMATTING=""))
    return " ".join(re.sub(r".\x08", "", result.stdout).split())


class InstalledFilesTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isdir(BUILD_DIR), BUILD_DIR)
        self.trees = {}
        for prefix in PREFIXES:
            destdir, root = install(prefix)
            self.addCleanup(shutil.rmtree, destdir, True)
            self.trees[prefix] = root

    def test_every_file_lands_under_the_application_id(self):
        for prefix, root in self.trees.items():
            with self.subTest(prefix=prefix):
                self.assertTrue(os.access(f"{root}/bin/kaldo-sumra", os.X_OK))
                for path in (f"share/applications/{APP_ID}.desktop",
                             f"share/metainfo/{APP_ID}.metainfo.xml",
                             f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                             "share/man/man1/kaldo-sumra.1"):
                    self.assertTrue(os.path.isfile(os.path.join(root, path)), path)

    def test_desktop_entry_is_valid_and_names_the_installed_binary(self):
        for prefix, root in self.trees.items():
            with self.subTest(prefix=prefix):
                path = f"{root}/share/applications/{APP_ID}.desktop"
                result = run("desktop-file-validate", path)
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
                entry = desktop_entry(path)
                self.assertEqual(entry["Type"], "Application")
                self.assertEqual(entry["Name"], "KALDO Sumra")
                self.assertEqual(entry["Icon"], APP_ID)
                self.assertEqual(entry["Terminal"], "false")
                args = exec_arguments(entry["Exec"])
                self.assertEqual(args[:2], ["sh", "-c"])
                self.assertIn(f"'{prefix}/bin/kaldo-sumra'", args[2])

    def test_metainfo_is_valid_and_matches_the_desktop_entry(self):
        root = self.trees["/usr"]
        path = f"{root}/share/metainfo/{APP_ID}.metainfo.xml"
        result = run("appstreamcli", "validate", "--no-net", path)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ET.parse(path).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), f"{APP_ID}.desktop")
        self.assertEqual(component.findtext("provides/binary"), "kaldo-sumra")
        self.assertEqual(component.findtext("name"), "KALDO Sumra")

    def test_icon_is_a_square_svg(self):
        path = f"{self.trees['/usr']}/share/icons/hicolor/scalable/apps/{APP_ID}.svg"
        svg = ET.parse(path).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        _, _, width, height = svg.get("viewBox").split()
        self.assertEqual(width, height)

    def test_man_page_renders_cleanly_and_tells_every_message(self):
        path = f"{self.trees['/usr']}/share/man/man1/kaldo-sumra.1"
        result = run("groff", "-man", "-ww", "-z", path)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("kaldo-sumra - ", run("lexgrog", path).stdout)
        text = rendered_man_page(path)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "OUTPUT", "EXIT STATUS"):
            self.assertIn(f" {section} ", text)
        self.assertIn(STATION_FILE, text)
        messages = program_messages()
        self.assertGreaterEqual(len(messages), 5, messages)
        for message in messages:
            self.assertIn(message, text)

    def test_readme_tells_every_message(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        for message in program_messages():
            self.assertIn(message, readme)


class LaunchFromMenuTest(ProgramTestCase):
    """The menu entry's command, run from elsewhere: the stations go home."""

    def test_menu_entry_starts_in_the_home_directory(self):
        destdir, root = install("/usr")
        self.addCleanup(shutil.rmtree, destdir, True)
        entry = desktop_entry(f"{root}/share/applications/{APP_ID}.desktop")
        args = exec_arguments(entry["Exec"])
        args[2] = args[2].replace("'/usr/bin/kaldo-sumra'", f"'{root}/bin/kaldo-sumra'")
        home = tempfile.mkdtemp(prefix="kaldo-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
            env.pop(name, None)

        program = self.start(command=args, env=env)
        url = "http://127.0.0.1:8000/from-the-menu.mp3"
        program.add_station(url)
        instance, klass = x_window_of(program.pid)[1].get_wm_class()
        self.assertIn(entry["StartupWMClass"], (instance, klass))
        self.assertClosesCleanly(program)
        self.assertEqual([s[0] for s in stations_in(os.path.join(home, STATION_FILE))], [url])
        self.assertEqual(os.listdir(self.workdir), [])


if __name__ == "__main__":
    unittest.main()
