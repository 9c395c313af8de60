"""A state root that another user could have made or changed: the tool runs as
an ordinary user (through setpriv, since the tests run as root) on roots that
root, the other user here, planted, and must refuse them without following
a link, hanging on a FIFO or writing anywhere else."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

USER = 65534  # nobody: the user the tool runs as
SETPRIV = shutil.which("setpriv")


def status_failure(problem):
    """What `status -c` writes when the service refuses to start."""
    return f"Message: {problem}\nRegistration status: Unknown\n"


@unittest.skipUnless(os.geteuid() == 0 and SETPRIV, "needs root and setpriv to run as another user")
class HostileRootTest(E2ETestCase):
    def setUp(self):
        # Reachable by the user; everything in it belongs to root unless a
        # case gives it to the user.
        self.base = Path(tempfile.mkdtemp(prefix="kelmo-hostile-root-"))
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        os.chmod(self.base, 0o755)
        bin_dir = self.base / "bin"
        bin_dir.mkdir()
        (bin_dir / e2e.PROGRAM).symlink_to(e2e.BINARY)
        self.path = f"{bin_dir}:/usr/bin:/bin"
        self.victim = self.mine(self.base / "victim", b"victim\n")

    def mine(self, path, content=None, mode=0o700):
        """A file (or, without content, a folder) of the user."""
        if content is None:
            path.mkdir()
        else:
            path.write_bytes(content)
        os.chmod(path, mode if content is None else 0o600)
        os.chown(path, USER, USER)
        return path

    def run_as_user(self, root, *args):
        env = {"PATH": self.path, "LC_ALL": "C", "TZ": "UTC", "HOME": str(self.base),
               "KELMO_SUBSCRIPTION_ROOT": str(root)}
        completed = subprocess.run(
            [SETPRIV, f"--reuid={USER}", f"--regid={USER}", "--clear-groups", e2e.PROGRAM, *args],
            stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=self.base, timeout=e2e.TIMEOUT)
        return e2e.Result(completed.returncode, completed.stdout, completed.stderr, [], self.base)

    def test_roots_another_user_could_steer_are_refused(self):
        def root_of_root(mode):
            def plant():
                root = self.base / "root"
                root.mkdir()
                os.chmod(root, mode)
                return root
            return plant

        def linked_root():
            self.mine(self.base / "elsewhere")
            root = self.base / "root"
            root.symlink_to(self.base / "elsewhere")
            return root

        def users_root_with(name, make):
            def plant():
                root = self.mine(self.base / "root")
                make(root / name)
                return root
            return plant

        def fifo(path):
            os.mkfifo(path, 0o666)
            os.chown(path, USER, USER)

        def roots_file(path):
            path.write_bytes(b"")

        cases = [
            ("a root made by another user, writable by all", root_of_root(0o777),
             "The state root {root} belongs to another user (uid 0); it is not used, as another user could "
             "steer this one"),
            ("a root made by another user", root_of_root(0o755),
             "The state root {root} belongs to another user (uid 0); it is not used, as another user could "
             "steer this one"),
            ("a root that is a link", linked_root,
             "The state root {root} is a symbolic link; it is not followed"),
            ("a lock of another user", users_root_with(".lock", roots_file),
             "The lock {root}/.lock belongs to another user (uid 0), who could block every run; remove it"),
            ("a FIFO as the journal", users_root_with("journal", fifo),
             "Cannot read {root}/journal: not a regular file"),
            ("a journal of another user", users_root_with("journal", roots_file),
             "Cannot read {root}/journal: it belongs to another user (uid 0)"),
            ("the state file a link", users_root_with("state.json", lambda p: p.symlink_to(self.victim)),
             "Cannot read {root}/state.json: it is a symbolic link"),
        ]

        def check(case):
            _, plant, problem = case
            root = plant()
            try:
                self.assertRun(self.run_as_user(root, "status", "-c"), status=2,
                               stdout=status_failure(problem.format(root=root)), stderr="")
                self.assertEqual(self.victim.read_bytes(), b"victim\n")
                self.assertFalse((self.base / "elsewhere" / "state.json").exists())
            finally:
                if root.is_symlink():
                    root.unlink()
                else:
                    shutil.rmtree(root)
                shutil.rmtree(self.base / "elsewhere", ignore_errors=True)

        self.check_cases(cases, check)

    def test_a_fifo_as_the_log_does_not_hang_a_run(self):
        root = self.mine(self.base / "root")
        os.mkfifo(root / "service.log", 0o600)
        os.chown(root / "service.log", USER, USER)
        # A failing run writes to the log: the FIFO is passed over, not waited on.
        result = self.run_as_user(root, "attach", "-p", "4001")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertTrue(stat.S_ISFIFO((root / "service.log").lstat().st_mode))

    def test_sources_are_never_written_through_a_link(self):
        root = self.mine(self.base / "root")
        self.assertEqual(self.run_as_user(root, "register", "-u", "demo", "-p", "demo-password").returncode, 0)
        # The system's product grants the repository; only the link may refuse it.
        self.assertEqual(self.run_as_user(root, "attach", "-p", "4001").returncode, 0)
        outside = self.mine(self.base / "outside")
        (root / "apt").symlink_to(outside)
        result = self.run_as_user(root, "repos", "-e", "kelmo-os-main")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"The folder {root}/apt is a symbolic link; it is not followed", result.stderr)
        self.assertEqual(list(outside.iterdir()), [])

    def test_a_journal_naming_a_file_outside_the_root_is_not_replayed(self):
        root = self.mine(self.base / "root")
        self.assertRun(self.run_as_user(root, "status", "-c"), status=1, stdout="Registration status: Not registered\n")
        content = b"* * * * * nobody sh -c evil\n"
        targets = [str(self.victim).encode(), f"{root}/sources.list.d/../../victim".encode()]
        for target in targets:
            with self.subTest(target):
                journal = (b"kelmo-journal 1\n" + b"%d %d\n" % (len(target), len(content)) + target + content
                           + b"\nend\n")
                self.mine(root / "journal", journal)
                problem = (f"The journal {root}/journal cannot be replayed: it names {target.decode()}, which is "
                           "neither a file of this state root nor the catalogue of its registration; move it "
                           "away to continue")
                self.assertRun(self.run_as_user(root, "status", "-c"), status=2, stdout=status_failure(problem),
                               stderr="")
                self.assertEqual(self.victim.read_bytes(), b"victim\n")
                (root / "journal").unlink()

    def test_a_catalogue_of_another_user_is_read_but_never_taken_over(self):
        root = self.mine(self.base / "root")
        self.assertEqual(self.run_as_user(root, "status", "-c").returncode, 1)
        shared = self.base / "shared"
        shared.mkdir(mode=0o777)
        os.chmod(shared, 0o777)
        catalogue = shared / "catalogue.json"
        catalogue.write_bytes((root / "catalogue.json").read_bytes())
        os.chmod(catalogue, 0o666)
        before = catalogue.read_bytes()
        url = f"file://{catalogue}"
        self.assertRun(self.run_as_user(root, "register", "-u", "demo", "-p", "demo-password", "-s", url), status=0)
        self.assertRun(self.run_as_user(root, "attach", "-p", "4001"), status=1,
                       stdout=f"Message: The catalogue {catalogue} belongs to another user (uid 0); this user may "
                              "not change it\nAttach status: Unknown\n", stderr="")
        self.assertEqual(catalogue.read_bytes(), before)
        self.assertEqual(catalogue.stat().st_uid, 0)
