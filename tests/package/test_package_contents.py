"""The Debian package as CPack makes it from this build: its files, its
control fields, its documents, and what lintian says of it."""

import os
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

import kaldo_package as pkg
from test_install import desktop_entry, exec_arguments

# Found by dpkg-shlibdeps in the binary: the libraries it links.
LINKED = ["libc6", "libglib2.0-0", "libgtk-3-0", "libgstreamer1.0-0",
          "libgstreamer-plugins-base1.0-0", "libxml2"]
# Loaded at run time, no linker sees them: each as its whole or-group.
RUNTIME = [
    ["gstreamer1.0-plugins-base"],
    ["gstreamer1.0-plugins-good"],
    ["glib-networking"],
    ["ca-certificates"],
    ["gstreamer1.0-pulseaudio", "gstreamer1.0-alsa"],
    ["libsoup2.4-1", "libsoup-3.0-0"],
]
RECOMMENDS = [["gstreamer1.0-plugins-bad"], ["gstreamer1.0-plugins-ugly"],
              ["gstreamer1.0-libav"]]
SUGGESTS = [["gstreamer1.0-tools"]]
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def setUpModule():
    global OUT, DEB, TREE, FIELDS
    OUT = tempfile.mkdtemp(prefix="kaldo-cpack-")
    DEB = pkg.build_package(OUT)
    TREE = pkg.extract(DEB)
    FIELDS = pkg.control_fields(DEB)


def tearDownModule():
    shutil.rmtree(OUT, True)
    shutil.rmtree(TREE, True)


def root(path):
    return os.path.join(TREE, "root", path.lstrip("/"))


def changelog_version():
    first = pkg.read_text(os.path.join(pkg.SOURCE_DIR, "packaging/debian/changelog"))
    return re.match(r"kaldo-sumra \(([^)]+)\)", first).group(1)


class NameAndControlTest(unittest.TestCase):
    def test_file_name_is_name_version_architecture(self):
        arch = pkg.run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(FIELDS["Architecture"], arch)
        self.assertEqual(FIELDS["Version"], changelog_version())
        self.assertEqual(os.path.basename(DEB),
                         f"{pkg.NAME}_{FIELDS['Version']}_{arch}.deb")

    def test_control_fields(self):
        self.assertEqual(FIELDS["Package"], pkg.NAME)
        self.assertEqual(FIELDS["Section"], "sound")
        self.assertEqual(FIELDS["Priority"], "optional")
        self.assertRegex(FIELDS["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, *body = FIELDS["Description"].split("\n")
        self.assertTrue(summary and len(summary) <= 80, summary)
        self.assertGreaterEqual(len(body), 2)
        self.assertTrue(all(line.startswith(" ") and len(line) <= 80 for line in body), body)

    def test_depends_has_the_linked_and_the_run_time_packages(self):
        depends = pkg.relations(FIELDS["Depends"])
        for name in LINKED:
            with self.subTest(name=name):
                self.assertIn([name], depends)
        for group in RUNTIME:
            with self.subTest(group=group):
                self.assertIn(group, depends)
        self.assertIn("libsoup2.4-1 | libsoup-3.0-0 (>= 3.6.6)", FIELDS["Depends"])

    def test_recommends_and_suggests(self):
        self.assertEqual(pkg.relations(FIELDS["Recommends"]), RECOMMENDS)
        self.assertEqual(pkg.relations(FIELDS["Suggests"]), SUGGESTS)
        listed = sum(pkg.relations(FIELDS["Depends"]), [])
        for group in RECOMMENDS + SUGGESTS:
            self.assertNotIn(group[0], listed)

    def test_run_time_packages_are_in_the_setup_lists(self):
        # CI installs the package with nothing fetched: all it needs is there.
        lists = ""
        for name in ("packages-run.txt", "packages-test.txt"):
            with open(os.path.join(pkg.SOURCE_DIR, "tools", name), encoding="utf-8") as f:
                lists += f.read()
        listed = set(re.findall(r"^\s*([^#\s]+)", lists, re.M))
        for group in RUNTIME + RECOMMENDS + SUGGESTS:
            with self.subTest(group=group):
                self.assertIn(group[0], listed)


class FilesTest(unittest.TestCase):
    def test_exactly_the_expected_files_owned_by_root(self):
        entries = pkg.contents(DEB)
        files = {path: e for path, e in entries.items() if e[2] != "dir"}
        self.assertEqual(sorted(files), sorted(pkg.FILES))
        for path, (perms, owner, kind) in files.items():
            with self.subTest(path=path):
                self.assertEqual(kind, "file")
                self.assertEqual(owner, "root/root")
                self.assertEqual(perms, "-" + "".join(
                    c if pkg.FILES[path] & (0o400 >> i) else "-"
                    for i, c in enumerate("rwxrwxrwx")))
        # Folders: only those that lead to the files.
        wanted = set()
        for path in pkg.FILES:
            while os.path.dirname(path) != "/":
                path = os.path.dirname(path)
                wanted.add(path)
        dirs = {path for path, e in entries.items() if e[2] == "dir"}
        self.assertEqual(sorted(dirs), sorted(wanted))

    def test_no_build_or_source_path_in_any_file(self):
        paths = {p.encode() for p in (pkg.BUILD_DIR, pkg.SOURCE_DIR, OUT)}
        paths |= {os.path.realpath(p).encode() for p in (pkg.BUILD_DIR, pkg.SOURCE_DIR)}
        checked = 0
        for top, _, names in os.walk(TREE):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    data = f.read()
                if name.endswith(".gz"):
                    data = pkg.gzip.decompress(data)
                checked += 1
                for build_path in paths:
                    self.assertNotIn(build_path, data, path)
        self.assertGreaterEqual(checked, len(pkg.FILES))

    def test_binary_is_stripped(self):
        sections = pkg.run("readelf", "-S", "-W", root(f"/usr/bin/{pkg.NAME}")).stdout
        self.assertIn(".text", sections)
        self.assertNotIn(".debug_", sections)
        self.assertNotIn(".symtab", sections)

    def test_menu_entry_starts_the_packaged_binary(self):
        entry = desktop_entry(root(f"/usr/share/applications/{pkg.APP_ID}.desktop"))
        args = exec_arguments(entry["Exec"])
        self.assertEqual(args[:2], ["sh", "-c"])
        self.assertIn(f"'/usr/bin/{pkg.NAME}'", args[2])
        self.assertEqual(entry["Icon"], pkg.APP_ID)
        component = ET.parse(root(f"/usr/share/metainfo/{pkg.APP_ID}.metainfo.xml")).getroot()
        self.assertEqual(component.findtext("launchable"), f"{pkg.APP_ID}.desktop")


class DocumentsTest(unittest.TestCase):
    def test_compressed_as_debian_wants(self):
        # gzip -9n: no file name, no time stamp, best compression.
        for path in (f"{pkg.DOC}/changelog.Debian.gz", f"/usr/share/man/man1/{pkg.NAME}.1.gz"):
            with self.subTest(path=path):
                self.assertEqual(pkg.gzip_header(root(path)), (0, False, 2))
        with open(os.path.join(pkg.SOURCE_DIR, "data", f"{pkg.NAME}.1"), encoding="utf-8") as f:
            self.assertEqual(pkg.read_text(root(f"/usr/share/man/man1/{pkg.NAME}.1.gz")), f.read())

    def test_changelog_names_this_version(self):
        text = pkg.read_text(root(f"{pkg.DOC}/changelog.Debian.gz"))
        self.assertTrue(text.startswith(f"{pkg.NAME} ({FIELDS['Version']}) "), text)
        trailer = r"\n -- [^<>]+ <[^>]+>  \w{3}, \d\d \w{3} \d{4} [\d:]{8} [+-]\d{4}\n"
        self.assertRegex(text, trailer)

    def test_copyright_is_machine_readable(self):
        text = pkg.read_text(root(f"{pkg.DOC}/copyright"))
        paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
        self.assertEqual(paragraphs[0].splitlines()[0], f"Format: {COPYRIGHT_FORMAT}")
        self.assertIn(f"Upstream-Name: {pkg.NAME}", paragraphs[0])
        files = [p for p in paragraphs[1:] if p.startswith("Files:")]
        self.assertEqual(files[0].splitlines()[0], "Files: *")
        for paragraph in files:
            with self.subTest(paragraph=paragraph.splitlines()[0]):
                self.assertRegex(paragraph, r"(?m)^Copyright: \S")
                self.assertRegex(paragraph, r"(?m)^License: \S")


class LintianTest(unittest.TestCase):
    def test_no_errors_or_warnings(self):
        result = pkg.run("lintian", "--fail-on", "error,warning", DEB, check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)

    def test_each_override_is_used_and_says_why(self):
        shown = pkg.run("lintian", "--show-overrides", DEB, check=False).stdout.splitlines()
        with open(root(f"/usr/share/lintian/overrides/{pkg.NAME}"), encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f if line.strip()]
        for i, line in enumerate(lines):
            if line.startswith("#"):
                continue
            with self.subTest(override=line):
                self.assertTrue(i > 0 and lines[i - 1].startswith("#"), "no reason above it")
                tag = line.split()[0]
                self.assertTrue(any(s.startswith(f"O: {pkg.NAME}: {tag}") for s in shown),
                                f"{tag} is not raised any more: drop its override")

if __name__ == "__main__":
    unittest.main()
