"""The license server's administration commands on SQLite: the
administrator's day of license_server_admin_cases.py, an online backup taken
while machines register, and databases the commands must refuse."""

import sqlite3
import threading
import unittest

from license_server import SCHEMA_VERSION, run_server_command
from license_server_admin_cases import AdminCases


class SqliteAdminTest(AdminCases, unittest.TestCase):
    def sqlite_file(self):
        return self.server.database[len("sqlite://"):]

    def test_a_backup_taken_while_machines_register_opens_whole(self):
        for n in range(5):
            self.server.register(machine_name=f"before-{n}")
        registered = []
        failures = []

        def register_some():
            try:
                for n in range(40):
                    registered.append(self.server.register(machine_name=f"during-{n}")["uuid"])
            except Exception as error:  # reported below, in the test's thread
                failures.append(error)

        worker = threading.Thread(target=register_some)
        worker.start()
        try:
            copies = []
            for n in range(3):
                target = self.folder / f"copy-{n}.db"
                status, out, err = self.admin("backup", "--to", str(target), "--json")
                self.assertEqual((status, err), (0, ""), out)
                copies.append(target)
        finally:
            worker.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertEqual(len(registered), 40)
        for target in copies:
            with self.subTest(copy=target.name):
                self.assertEqual(target.stat().st_mode & 0o777, 0o600)
                with sqlite3.connect(target) as db:
                    self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                    self.assertEqual(db.execute("SELECT MAX(version) FROM schema_version").fetchone()[0],
                                     SCHEMA_VERSION)
                    machines = db.execute("SELECT COUNT(*) FROM machines").fetchone()[0]
                    registrations = db.execute(
                        "SELECT COUNT(*) FROM events WHERE action = 'machine.register'").fetchone()[0]
                self.assertTrue(5 <= machines <= 45, machines)
                # One snapshot: every machine in the copy has its event, and no event lacks its machine.
                self.assertEqual(machines, registrations)
        # The copy is a database the commands read.
        status, out, err = self.admin("machines", "list")
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.splitlines()), 46)
        copied = run_server_command(["machines", "list", "--json", "--database", f"sqlite://{copies[-1]}"])
        self.assertEqual(copied.returncode, 0, copied.stderr)

    def test_a_backup_never_overwrites_a_file(self):
        target = self.folder / "taken.db"
        target.write_bytes(b"keep me")
        status, out, err = self.admin("backup", "--to", str(target))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"kelmo-license-server: Cannot create {target}: File exists\n")
        self.assertEqual(target.read_bytes(), b"keep me")

    def test_a_database_of_another_schema_is_refused(self):
        self.assertEqual(self.server.stop(), 0)
        with sqlite3.connect(self.sqlite_file()) as db:
            db.execute(f"INSERT INTO schema_version (version) VALUES ({SCHEMA_VERSION + 1})")
        self.assertEqual(self.admin("machines", "list"),
                         (1, "", f"kelmo-license-server: The database has schema version {SCHEMA_VERSION + 1}, newer "
                                 f"than this server's {SCHEMA_VERSION}; use a newer kelmo-license-server\n"))
        with sqlite3.connect(self.sqlite_file()) as db:
            db.execute("DELETE FROM schema_version WHERE version >= 4")
        self.assertEqual(self.admin("users", "list"),
                         (1, "", "kelmo-license-server: The database has schema version 3, this server needs "
                                 f"{SCHEMA_VERSION}; run kelmo-license-server init first\n"))


if __name__ == "__main__":
    unittest.main()
