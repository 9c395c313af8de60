"""libarchive, libssl and libsodium are opened only by the commands that use
them: the dynamic loader's own record of each run says which it mapped."""

import re
import tempfile
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

LAZY = ("libarchive.so", "libssl.so", "libsodium.so")


class LazyLibrariesTest(E2ETestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=e2e._temp_root))
        self.root = self.work / "root"

    def loaded(self, *args, status=0):
        """The lazy libraries the run mapped, by the loader's file record."""
        record = Path(tempfile.mkdtemp(dir=self.work)) / "ld"
        result = e2e.run(list(args), library="local",
                         env={"KELMO_SUBSCRIPTION_ROOT": str(self.root),
                              "LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(record)})
        self.assertEqual(result.returncode, status, (args, result.stderr))
        text = "".join(path.read_text() for path in record.parent.glob("ld.*"))
        self.assertIn("file=", text, "the loader kept no record")
        names = set(re.findall(r"file=(\S+)", text))
        return {lazy for lazy in LAZY for name in names if lazy in name}

    def test_each_command_maps_only_what_it_uses(self):
        archive = self.work / "moved.tar.gz"
        cases = [
            ("version", ["-V"], 0, set()),
            # The first service call on a fresh development root seeds the demo
            # catalogue and makes its signing key.
            ("register", ["register", "-u", "demo", "-p", "demo-password"], 0, {"libsodium.so"}),
            # The catalogue signs the activation certificate it issues.
            ("attach", ["attach", "-p", "4001"], 0, {"libsodium.so"}),
            ("status", ["status", "-j"], 0, set()),
            ("status of the server's pools", ["status", "-l", "-a", "-j"], 1, set()),
            ("config", ["config", "-l"], 0, set()),
            ("export", ["export", "-f", str(archive)], 0, {"libarchive.so"}),
            # An import checks each certificate's signature.
            ("import", ["import", "-f", str(archive)], 0, {"libarchive.so", "libsodium.so"}),
        ]
        for name, args, status, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.loaded(*args, status=status), expected)


if __name__ == "__main__":
    unittest.main()
