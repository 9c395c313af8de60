"""The options a catalogue may give a repository, as APT itself takes them:
a repository whose Release file expired stays refused by apt-get with the
options a catalogue may set, and a catalogue that would turn the date checks
off is refused before any sources file is written. The repository is built
with Debian's tools and served on 127.0.0.1 by a mirror that stops by itself;
the machine is on the local service."""

import json
import os
import re
import shutil
import tempfile
import unittest
from functools import partial
from http.server import ThreadingHTTPServer
from pathlib import Path

import e2e
from e2e import E2ETestCase
import test_apt_repository as apt_repository
from test_apt_repository import (PACKAGE, SUITE, QuietHandler, build_repository, host_architecture, new_key, serve,
                                 tool)

EXPIRED = "Sat, 01 Jan 2000 00:00:00 UTC"


def expire(repo: Path, signing_home: Path):
    """Gives the Release file a Valid-Until long past and signs it again."""
    release = repo / "dists" / SUITE / "Release"
    text = re.sub(r"^(Date: .*)$", rf"\1\nValid-Until: {EXPIRED}", release.read_text(), count=1, flags=re.M)
    release.write_text(text)
    tool("gpg", "--batch", "--yes", "--clearsign", "-o", str(repo / "dists" / SUITE / "InRelease"), str(release),
         env=dict(os.environ, GNUPGHOME=str(signing_home)))


class AptHonoursTheAllowedOptions(E2ETestCase):
    # apt-get on the state root's APT tree only, as the repository test runs it.
    apt_get = apt_repository.AptUsesTheSubscriptionsRepository.apt_get

    def setUp(self):
        for program in ("apt-get", "apt-ftparchive", "gpg", "dpkg-deb"):
            self.assertIsNotNone(shutil.which(program), f"{program} is missing: scripts/setup installs it")
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-apt-options-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        self.arch = host_architecture()
        self.key = new_key(self.dir / "gnupg", "kelmo-test-repository")
        repo = build_repository(self.dir, self.arch, self.dir / "gnupg")
        expire(repo, self.dir / "gnupg")
        mirror = ThreadingHTTPServer(("127.0.0.1", 0), partial(QuietHandler, directory=str(repo)))
        self.addCleanup(serve(mirror))
        self.base = f"http://127.0.0.1:{mirror.server_address[1]}"
        self.root = self.dir / "root"
        self.apt = self.root / "apt" / "etc" / "apt"
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(self.root)}
        self.assertEqual(self.run_tool("register", "-u", "demo", "-p", "demo-password").returncode, 0)
        # The repository names no grant: the system's product, held from pool 4001, grants it.
        self.assertEqual(self.run_tool("attach", "-p", "4001").returncode, 0)

    def run_tool(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def offer(self, options):
        """Puts the expired repository with these options into the machine's catalogue."""
        path = self.root / "catalogue.json"
        catalogue = json.loads(path.read_text())
        catalogue["repositories"].append({"name": "kelmo-expired", "url": self.base, "suite": SUITE,
                                          "components": ["main"], "options": options, "key": self.key})
        path.write_text(json.dumps(catalogue))

    def test_allowed_options_keep_the_release_date_checked(self):
        self.offer({"Architectures": [self.arch], "Check-Valid-Until": ["yes"], "Check-Date": ["true"],
                    "PDiffs": ["no"], "By-Hash": ["yes"]})
        result = self.run_tool("repos", "-e", "kelmo-expired")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        sources = (self.apt / "sources.list.d" / "kelmo-kelmo-expired.sources").read_text()
        self.assertIn("Check-Valid-Until: yes\n", sources)
        update = self.apt_get("update")
        self.assertIn("is expired", update.stdout + update.stderr)
        download = self.apt_get("install", "-y", "--download-only", PACKAGE)
        self.assertNotEqual(download.returncode, 0, download.stdout)

    def test_options_that_turn_the_checks_off_are_refused(self):
        cases = [
            ("Check-Valid-Until", ["off"]),
            ("Check-Valid-Until", ["0x0"]),
            ("Check-Date", ["no"]),
            ("Valid-Until-Min", ["999999999"]),
            ("Date-Max-Future", ["999999999"]),
        ]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                self.offer({name: value})
                result = self.run_tool("repos", "-e", "kelmo-expired")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"repositories[3].options.{name}: ", result.stdout + result.stderr)
                self.assertFalse((self.apt / "sources.list.d" / "kelmo-kelmo-expired.sources").exists())
                catalogue = json.loads((self.root / "catalogue.json").read_text())
                catalogue["repositories"].pop()
                (self.root / "catalogue.json").write_text(json.dumps(catalogue))


if __name__ == "__main__":
    unittest.main()
