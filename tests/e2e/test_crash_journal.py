"""Runs killed at each rename of a change of several files: strace kills the
tool on the local service at its Nth renameat, and the next run must leave
the state root as before the change (killed before its journal was in place)
or as after it (killed later), never refuse to go on."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

STRACE = shutil.which("strace")
CREDENTIAL_FILES = ("server-token", "repository-credentials", "server-key.pub")
# No change of the tool renames this many files; a run that is not killed by
# then ends the loop anyway.
MAX_RENAMES = 40


def environment(root: Path) -> dict:
    folder = Path(tempfile.mkdtemp(dir=e2e._temp_root))
    return e2e._environment(folder, None, "local", {"KELMO_SUBSCRIPTION_ROOT": str(root)})


def run(root: Path, args, strace_args=()):
    command = [STRACE, "-f", "-qq", "-e", "signal=none", *strace_args, str(e2e.BINARY)] if strace_args else \
        [str(e2e.BINARY)]
    env = environment(root)
    if strace_args and "ASAN_OPTIONS" in env:
        # LeakSanitizer cannot run under ptrace; the sanitizer build's other
        # checks still do.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run(command + list(args), env=env, capture_output=True, timeout=e2e.TIMEOUT * 3)


def renames(root: Path, args) -> list:
    """The targets of the renames the change makes, in order."""
    with tempfile.NamedTemporaryFile(dir=e2e._temp_root, delete=False) as log:
        trace = log.name
    result = run(root, args, ["-o", trace, "-s", "4096", "-e", "trace=renameat"])
    assert result.returncode == 0, result.stdout + result.stderr
    targets = []
    for line in Path(trace).read_text().splitlines():
        found = re.search(r'renameat\(.*"([^"]*)"\) = 0', line)
        if found:
            targets.append(os.path.basename(found.group(1)))
    return targets


def summary(root: Path, before_uuid) -> dict:
    """What a change decides about a root: its registration (the machine as
    "same" or "new" against the one before), activations, credential files
    and the catalogue's consumed counts."""
    state = json.loads((root / "state.json").read_text())
    registration = state.get("registration")
    uuid = registration["uuid"] if registration else None
    consumed = {}
    catalogue = root / "catalogue.json"
    if catalogue.exists():
        for pool in json.loads(catalogue.read_text())["pools"]:
            for product in pool["products"]:
                consumed[(pool["id"], product["id"])] = product["consumed"]
    return {
        "registered": registration is not None,
        "machine": None if uuid is None else ("same" if uuid == before_uuid else "new"),
        # A root's own catalogue is named by its path, the same in every root,
        # and so is an exporter's (each importing root has its own).
        "server": re.sub(r"/exporter-[0-9]+/", "/EXPORTER/", registration["server_url"].replace(str(root), "ROOT"))
        if registration else None,
        "activations": sorted(a["pool_id"] for a in state["activations"]),
        "files": sorted(name for name in CREDENTIAL_FILES if (root / name).exists()),
        "consumed": consumed,
    }


def uuid_of(root: Path):
    registration = json.loads((root / "state.json").read_text()).get("registration")
    return registration["uuid"] if registration else None


class KilledChangesBase(E2ETestCase):
    """What the cases share; each subclass holds its own."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-crash-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        self.server = None
        self.runs = 0

    def prepared(self, name, *steps):
        """A root after the steps, each of which must succeed."""
        root = self.dir / name
        for step in [["status", "-c"], *steps]:
            if callable(step):  # a step made for this root
                step = step()
            result = run(root, step)
            self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
            if step[0] != "status":
                self.assertEqual(result.returncode, 0, (step, result.stdout + result.stderr))
        return root

    def check_token(self, root: Path):
        """A token in the root belongs to the machine its state names."""
        if self.server is None or not (root / "server-token").exists():
            return
        token = (root / "server-token").read_text().strip()
        answer = self.server.request("GET", "/api/v1/machines/self", token=token)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.json["uuid"], uuid_of(root))

    def check_killed_at_each_rename(self, steps, args):
        """Kills the change at each of its renames, each time in a root made
        afresh by the steps (a root names its own catalogue, so it is not
        copied)."""
        self.runs += 1
        done = self.prepared(f"done-{self.runs}", *steps)
        before_uuid = uuid_of(done)
        before = summary(done, before_uuid)
        targets = renames(done, args)
        after = summary(done, before_uuid)
        self.assertNotEqual(before, after, "the change changes nothing")
        journal = targets.index("journal") + 1 if "journal" in targets else len(targets) + 1
        for n in range(1, min(len(targets), MAX_RENAMES) + 1):
            with self.subTest(args=args, killed_at=n, target=targets[n - 1]):
                root = self.prepared(f"killed-{self.runs}-{n}", *steps)
                root_uuid = uuid_of(root)
                killed = run(root, args, ["-o", os.devnull, "-e", "trace=renameat",
                                          "-e", f"inject=renameat:signal=KILL:when={n}"])
                self.assertEqual(killed.returncode, -9, killed.stdout + killed.stderr)
                nxt = run(root, ["status", "-c"])
                self.assertIn(nxt.returncode, (0, 1), nxt.stdout + nxt.stderr)
                self.assertEqual(nxt.stderr, b"")
                self.assertFalse((root / "journal").exists())
                found = summary(root, root_uuid)
                if n < journal:
                    self.assertEqual(found, before)
                elif n > journal:
                    self.assertEqual(found, after)
                else:  # killed at the journal's own rename: either, whole
                    self.assertIn(found, (before, after))
                if found == after:  # the server may have dropped the old machine before
                    self.check_token(root)


@unittest.skipUnless(STRACE, "strace is not installed")
class KilledCatalogueChanges(KilledChangesBase):
    def test_changes_of_the_catalogue(self):
        register = ["register", "-u", "demo", "-p", "demo-password"]
        exporters = []

        def same_server():
            """A new exporter and its archive for each importing root (an
            archive moves its activations once: after that it is stale), and
            the registration with the exporter's catalogue, whose key signed
            the archive's certificates."""
            exporter = self.prepared(f"exporter-{len(exporters)}", register, ["attach", "-p", "4002"],
                                     ["export", "-f", str(self.dir / "moved")])
            exporters.append(exporter)
            return ["register", "-s", (exporter / "catalogue.json").as_uri(), "-u", "demo", "-p", "demo-password"]

        cases = [
            ([], register),
            ([register], ["attach", "-p", "4001"]),
            ([register, ["attach", "-p", "4001"]], register + ["-f"]),
            ([register, ["attach", "-p", "4001"]], ["unregister"]),
            ([same_server], ["import", "-f", str(self.dir / "moved.tar.gz")]),
        ]
        for steps, args in cases:
            self.check_killed_at_each_rename(steps, args)


@unittest.skipUnless(STRACE, "strace is not installed")
@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class KilledNetworkChanges(KilledChangesBase):
    def setUp(self):
        super().setUp()
        path = license_server.write_catalogue(self.dir, license_server.fleet_catalogue(quantity=1000))
        self.server = LicenseServer(catalogue=path)
        self.server.start()
        self.addCleanup(self.server.stop)

    def test_changes_at_a_network_server(self):
        register = ["register", "-s", self.server.url, "-u", "demo", "-p", "demo-password"]
        cases = [
            ([], register),
            ([register], ["attach", "-p", "4001"]),
            ([register, ["attach", "-p", "4001"]], register + ["-f"]),
            ([register, ["attach", "-p", "4001"]], ["unregister"]),
        ]
        for steps, args in cases:
            self.check_killed_at_each_rename(steps, args)

    def test_a_fresh_root_registers_in_one_change(self):
        # The root's seeds, the credentials and the certificate the answer
        # brought are one journal: a run killed at any rename leaves the root
        # unregistered and empty, or registered with all of them.
        register = ["register", "-s", self.server.url, "-u", "demo", "-p", "demo-password"]
        files = ["kelmo-subscription.conf", "repository-access.cert", "repository-credentials", "server-key.pub",
                 "server-token", "state.json"]
        targets = renames(self.dir / "fresh", register)
        self.assertEqual((targets[0], sorted(targets[1:])), ("journal", files))
        for n in range(1, len(targets) + 1):
            with self.subTest(killed_at=n, target=targets[n - 1]):
                root = self.dir / f"fresh-killed-{n}"
                killed = run(root, register, ["-o", os.devnull, "-e", "trace=renameat",
                                              "-e", f"inject=renameat:signal=KILL:when={n}"])
                self.assertEqual(killed.returncode, -9, killed.stdout + killed.stderr)
                nxt = run(root, ["status", "-c"])
                self.assertIn(nxt.returncode, (0, 1), nxt.stdout + nxt.stderr)
                self.assertFalse((root / "journal").exists())
                kept = sorted(name for name in files if (root / name).exists())
                if uuid_of(root) is None:
                    self.assertEqual(n, 1)
                    self.assertEqual(kept, ["kelmo-subscription.conf", "state.json"])  # seeded by status
                else:
                    self.assertEqual(kept, files)
                    self.check_token(root)


class JournalOfANewCatalogue(E2ETestCase):
    """A journal may write the catalogue of the registration only when that
    catalogue is already there: it never makes a file appear elsewhere."""

    def test_refused(self):
        with tempfile.TemporaryDirectory(prefix="kelmo-crash-") as folder:
            folder = Path(folder)
            root = folder / "root"
            result = run(root, ["status", "-c"])
            self.assertEqual(result.returncode, 1, result.stderr)
            planted = folder / "elsewhere" / "catalogue.json"
            planted.parent.mkdir()
            state = json.loads((root / "state.json").read_text())
            state["registration"] = {"uuid": "00000000-0000-4000-8000-000000000000", "user": "demo",
                                     "organization": "x", "server_url": planted.as_uri(), "registered": 0}
            catalogue = (root / "catalogue.json").read_text()
            entries = [(root / "state.json", json.dumps(state)), (planted, catalogue)]
            text = "kelmo-journal 2\n"
            for path, content in entries:
                text += f"{len(str(path))} {len(content.encode())}\n{path}{content}\n"
            (root / "journal").write_text(text + "end\n")
            os.chmod(root / "journal", 0o600)
            result = run(root, ["status", "-c"])
            self.assertNotIn(result.returncode, (0, 1))  # neither registered nor not: unknown
            self.assertIn(b"cannot be replayed: it names " + str(planted).encode(), result.stdout + result.stderr)
            self.assertFalse(planted.exists())
            self.assertIsNone(json.loads((root / "state.json").read_text())["registration"])


if __name__ == "__main__":
    unittest.main()
