"""The catalogue's signing keys on the local service: made 0600 under a name
no one can plant beforehand, and read like every file of the state root,
never through a symbolic link."""

import os
import stat
import tempfile
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase


class KeyFiles(E2ETestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-keys-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        self.root = self.dir / "root"
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(self.root)}

    def run_tool(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def test_a_planted_temporary_name_does_not_receive_the_secret_key(self):
        self.root.mkdir(mode=0o700)
        outside = self.dir / "outside"
        for name in ("catalogue.json.key.tmp", "catalogue.json.pub.tmp"):
            os.symlink(outside, self.root / name)
        result = self.run_tool("status", "-c")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertFalse(outside.exists(), "the key went through a planted link")
        for name in ("catalogue.json.key", "catalogue.json.pub"):
            info = (self.root / name).lstat()
            self.assertTrue(stat.S_ISREG(info.st_mode), name)
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o600, name)

    def test_a_key_behind_a_symbolic_link_is_refused(self):
        self.assertEqual(self.run_tool("status", "-c").returncode, 1)
        self.assertEqual(self.run_tool("register", "-u", "demo", "-p", "demo-password").returncode, 0)
        key = self.root / "catalogue.json.key"
        moved = self.dir / "elsewhere.key"
        key.rename(moved)
        os.symlink(moved, key)
        result = self.run_tool("attach", "-p", "4001")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"{key}: it is a symbolic link", result.stdout + result.stderr)
        self.assertEqual(self.run_tool("status", "-o").returncode, 1)


if __name__ == "__main__":
    unittest.main()
