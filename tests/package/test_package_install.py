"""The Debian package installed with apt on this machine, the installed
program started, a station played and heard, the package installed again over
itself, then purged: nothing of it stays.

Changes the system, so it needs root or password-less sudo; without either
it exits with SKIP (77). Runs inside the sound lab."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import soundlab_lib as lab

import kaldo_package as pkg
from kaldo_e2e import TIMEOUT, ProgramTestCase, click, program_environment, stations_in
from test_install import desktop_entry, exec_arguments

SKIP = 77
BINARY = f"/usr/bin/{pkg.NAME}"


def privilege():
    """The command prefix that runs apt as root, or None."""
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"],
                                               capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    return None


def known_to_dpkg():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", pkg.NAME],
                            capture_output=True, text=True)
    return result.returncode == 0 and result.stdout.strip() not in ("", "un")


def why_not_here():
    """Why this machine cannot take the test, or None."""
    if privilege() is None:
        return "installing a package needs root or password-less sudo"
    if known_to_dpkg():
        return f"{pkg.NAME} is installed here already; the test would purge it"
    present = [path for path in pkg.FILES if os.path.lexists(path)]
    if present:
        return f"{', '.join(present)} exist already; the purge would remove them"
    return None


def apt_get(*args):
    command = [*privilege(), "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q",
               "-o", "DPkg::Lock::Timeout=900", "--no-install-recommends", *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=1200)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)}:\n{result.stdout}\n{result.stderr}")
    return result.stdout


def apt_install(*args):
    # Loopback only: what the package needs must be installed already
    # (tools/packages-*.txt), so that apt fetches nothing. (apt-get's
    # --no-download does not take a .deb file.)
    planned = [line.split()[1] for line in apt_get("--simulate", "install", *args).splitlines()
               if line.startswith("Inst ")]
    if planned != [pkg.NAME]:
        raise AssertionError(f"apt would install {planned}, not only {pkg.NAME}: "
                             "add what is missing to tools/packages-run.txt")
    apt_get("install", *args)


def status():
    return subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", pkg.NAME],
                          capture_output=True, text=True).stdout


class InstalledPackageTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="kaldo-cpack-")
        cls.deb = pkg.build_package(cls.out)
        cls.version = pkg.control_fields(cls.deb)["Version"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def setUp(self):
        # Whatever happens, the machine is left without the package.
        self.addCleanup(lambda: known_to_dpkg() and apt_get("purge", pkg.NAME))
        apt_install(self.deb)
        super().setUp()

    def play_installed_program(self, command, workdir, env=None):
        """Adds a station, plays it and hears it; the station file must be in
        self.workdir, whatever folder the program was started in."""
        program = self.start(workdir=workdir, command=command, env=env)
        url = lab.stream_url(440)
        rows = program.add_station(url)
        click(rows[0][0])
        program.wait_output(f"Playing stream from URL: {url}\n")
        self.assertTrue(lab.wait_for_tones({440}, timeout=TIMEOUT), "did not hear 440 Hz")
        self.assertClosesCleanly(program)
        self.assertEqual([s[0] for s in stations_in(self.path())], [url])
        os.remove(self.path())

    def play_from_the_menu_entry(self):
        """The installed entry's command, started elsewhere: it starts at home."""
        entry = desktop_entry(f"/usr/share/applications/{pkg.APP_ID}.desktop")
        elsewhere = tempfile.mkdtemp(prefix="kaldo-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        self.play_installed_program(exec_arguments(entry["Exec"]), elsewhere,
                                    program_environment(HOME=self.workdir))
        self.assertEqual(os.listdir(elsewhere), [])

    def test_install_play_install_again_and_purge(self):
        self.assertEqual(status(), f"install ok installed {self.version}")
        self.assertEqual(subprocess.run(["dpkg", "--verify", pkg.NAME]).returncode, 0)
        listed = set(subprocess.run(["dpkg-query", "-L", pkg.NAME], capture_output=True,
                                    text=True, check=True).stdout.split("\n")) - {""}
        self.assertLessEqual(set(pkg.FILES), listed)
        self.play_installed_program([BINARY], self.workdir)

        # The same version again, as an upgrade to itself: unpacked anew.
        before = os.stat(BINARY).st_ino
        apt_install("--reinstall", self.deb)
        self.assertEqual(status(), f"install ok installed {self.version}")
        self.assertNotEqual(os.stat(BINARY).st_ino, before, "the files were not unpacked again")
        self.assertEqual(subprocess.run(["dpkg", "--verify", pkg.NAME]).returncode, 0)
        self.play_from_the_menu_entry()

        apt_get("purge", pkg.NAME)
        self.assertFalse(known_to_dpkg(), status())
        left = [path for path in sorted(listed) if os.path.lexists(path)
                and (not os.path.isdir(path) or path in pkg.OWN_DIRS)]
        self.assertEqual(left, [])
        info = [name for name in os.listdir("/var/lib/dpkg/info")
                if name.startswith(f"{pkg.NAME}.")]
        self.assertEqual(info, [])


if __name__ == "__main__":
    reason = why_not_here()
    if reason:
        print(f"SKIP: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
