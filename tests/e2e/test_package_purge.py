"""The tool package's purge (debian/kelmo-subscription.postrm) run against a
throwaway root through DPKG_ROOT: it removes the state root and the APT
files that carry the tool's mark, and leaves every file of a similar name
that someone else wrote."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
POSTRM = ROOT / "debian" / "kelmo-subscription.postrm"
SERVER_POSTRM = ROOT / "debian" / "kelmo-license-server.postrm"
TIMEOUT = float(os.environ.get("KELMO_E2E_TIMEOUT", "10"))

MARK = "# Repository {} of the subscription, written by kelmo-subscription.\n"
KEY = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n"


def sources(name: str, signed_by: str, marked: bool = True) -> str:
    return (MARK.format(name) if marked else "# mine\n") + (
        f"Types: deb\nURIs: https://example.invalid/\nSuites: s\nComponents: main\nSigned-By: {signed_by}\n")


class Purge(unittest.TestCase):
    def test_only_marked_files_go(self):
        # path -> (content, whether purge removes it)
        files = {
            "var/lib/kelmo-subscription/state.json": ("{}", True),
            "etc/apt/sources.list.d/kelmo-os.sources": (sources("os", "/etc/apt/keyrings/kelmo-os.asc"), True),
            "etc/apt/keyrings/kelmo-os.asc": (KEY, True),
            # Someone else's files that share the prefix.
            "etc/apt/sources.list.d/kelmo-theirs.sources":
                (sources("theirs", "/etc/apt/keyrings/kelmo-theirs.asc", marked=False), False),
            "etc/apt/keyrings/kelmo-theirs.asc": (KEY, False),
            "etc/apt/keyrings/kelmo-unnamed.asc": (KEY, False),
            # A marked file's Signed-By that leaves the keyrings folder.
            "etc/apt/sources.list.d/kelmo-escape.sources":
                (sources("escape", "/etc/apt/keyrings/kelmo-x/../../trusted.gpg.d/kelmo-y.asc"), True),
            "etc/apt/trusted.gpg.d/kelmo-y.asc": (KEY, False),
            "etc/apt/sources.list.d/kelmo-elsewhere.sources":
                (sources("elsewhere", "/usr/share/keyrings/kelmo-z.asc"), True),
            "usr/share/keyrings/kelmo-z.asc": (KEY, False),
            "etc/apt/sources.list.d/other.sources": (sources("other", "/etc/apt/keyrings/kelmo-os.asc"), False),
            "etc/apt/auth.conf.d/kelmo-subscription.conf":
                ("# Credentials of the subscription's repositories, written by kelmo-subscription.\n", True),
            "etc/apt/auth.conf.d/kelmo-other.conf": ("machine x login y password z\n", False),
        }
        for unmarked_credentials in (False, True):
            with self.subTest(unmarked_credentials=unmarked_credentials), \
                    tempfile.TemporaryDirectory(prefix="kelmo-purge-") as folder:
                top = Path(folder)
                cases = dict(files)
                if unmarked_credentials:
                    cases["etc/apt/auth.conf.d/kelmo-subscription.conf"] = ("machine a login b password c\n", False)
                for relative, (content, _) in cases.items():
                    (top / relative).parent.mkdir(parents=True, exist_ok=True)
                    (top / relative).write_text(content)
                # A link in the tool's name is no file of the tool.
                (top / "etc/apt/keyrings/kelmo-link.asc").symlink_to(top / "etc/apt/keyrings/kelmo-theirs.asc")
                (top / "etc/apt/sources.list.d/kelmo-link.sources").write_text(
                    sources("link", "/etc/apt/keyrings/kelmo-link.asc"))
                result = subprocess.run(["sh", str(POSTRM), "purge"], capture_output=True, text=True,
                                        env=dict(os.environ, DPKG_ROOT=str(top)), timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                for relative, (_, removed) in cases.items():
                    self.assertEqual((top / relative).exists(), not removed, relative)
                self.assertFalse((top / "var/lib/kelmo-subscription").exists())
                self.assertTrue((top / "etc/apt/keyrings/kelmo-link.asc").is_symlink())

    def test_remove_keeps_everything(self):
        with tempfile.TemporaryDirectory(prefix="kelmo-purge-") as folder:
            top = Path(folder)
            state = top / "var/lib/kelmo-subscription/state.json"
            state.parent.mkdir(parents=True)
            state.write_text("{}")
            result = subprocess.run(["sh", str(POSTRM), "remove"], capture_output=True, text=True,
                                    env=dict(os.environ, DPKG_ROOT=str(top)), timeout=TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(state.exists())


class ServerPurge(unittest.TestCase):
    def test_the_data_stays_and_the_purge_says_where(self):
        cases = [
            # (files present, folders the message names)
            ([], []),
            (["var/lib/kelmo-license-server/licenses.db", "var/lib/kelmo-license-server/server.key"],
             ["/var/lib/kelmo-license-server"]),
            (["var/lib/private/kelmo-license-server/licenses.db", "etc/kelmo-license-server/catalogue.json"],
             ["/var/lib/private/kelmo-license-server", "/etc/kelmo-license-server"]),
        ]
        for present, named in cases:
            with self.subTest(present=present), tempfile.TemporaryDirectory(prefix="kelmo-purge-") as folder:
                top = Path(folder)
                for relative in present:
                    (top / relative).parent.mkdir(parents=True, exist_ok=True)
                    (top / relative).write_text("data")
                result = subprocess.run(["sh", str(SERVER_POSTRM), "purge"], capture_output=True, text=True,
                                        env=dict(os.environ, DPKG_ROOT=str(top)), timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                for relative in present:
                    self.assertTrue((top / relative).exists(), relative)
                kept = [line.split(" ")[2] for line in result.stderr.splitlines() if line.startswith("kelmo-license-server: kept ")]
                self.assertEqual(sorted(kept), sorted(named), result.stderr)


if __name__ == "__main__":
    unittest.main()
