"""Makes the Debian package from the build under test and reads it back."""

import gzip
import os
import re
import subprocess
import tempfile

BUILD_DIR = os.environ.get("KALDO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KALDO_SOURCE_DIR", "")
NAME = "kaldo-sumra"
APP_ID = "io.github.kaldo_sumra.KaldoSumra"
DOC = f"/usr/share/doc/{NAME}"
# Every file the package holds, with its mode.
FILES = {
    f"/usr/bin/{NAME}": 0o755,
    f"/usr/share/applications/{APP_ID}.desktop": 0o644,
    f"/usr/share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
    f"/usr/share/man/man1/{NAME}.1.gz": 0o644,
    f"{DOC}/copyright": 0o644,
    f"{DOC}/changelog.Debian.gz": 0o644,
    f"/usr/share/lintian/overrides/{NAME}": 0o644,
}
# Folders of its own, which nothing else on the system shares.
OWN_DIRS = [DOC]
TIMEOUT = 300


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=check)


def build_package(out_dir):
    """The one line the README gives, into out_dir: the path of the .deb."""
    result = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                 "-B", out_dir, check=False)
    if result.returncode != 0:
        raise AssertionError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
    debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(out_dir, debs[0])


def control_fields(deb):
    """The control file as a dict; continuation lines kept as they are."""
    fields, name = {}, None
    for line in run("dpkg-deb", "--field", deb).stdout.splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def relations(value):
    """'a (>= 1) | b, c' -> [['a', 'b'], ['c']], the names without versions."""
    groups = []
    for group in value.split(","):
        names = [re.sub(r"\s*\(.*?\)|:\w+", "", alt).strip() for alt in group.split("|")]
        groups.append([n for n in names if n])
    return [g for g in groups if g]


def contents(deb):
    """{path: (mode, owner, kind)} of every entry of the data archive."""
    entries = {}
    for line in run("dpkg-deb", "--contents", deb).stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0]
        path = "/" + path.removeprefix("./").rstrip("/")
        kinds = {"-": "file", "d": "dir", "l": "link"}
        entries[path] = (perms, owner, kinds.get(perms[0], perms[0]))
    return entries


def extract(deb):
    """A temporary directory with the data in root/ and the control files in
    DEBIAN/; the caller removes it."""
    top = tempfile.mkdtemp(prefix="kaldo-deb-")
    run("dpkg-deb", "-x", deb, os.path.join(top, "root"))
    run("dpkg-deb", "-e", deb, os.path.join(top, "DEBIAN"))
    return top


def gzip_header(path):
    """(mtime, has a file name, extra flags) of a gzip member's header."""
    with open(path, "rb") as f:
        head = f.read(10)
    assert head[:2] == b"\x1f\x8b", path
    return (int.from_bytes(head[4:8], "little"), bool(head[3] & 0x08), head[8])


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()
