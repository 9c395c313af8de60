"""The license server's signing keys in its database, against a real server
on 127.0.0.1 (SQLite, and PostgreSQL in a throwaway cluster): a rotation is
followed by every serve host and by the machines at their next request, an
export from before it imports after it until the grace period ends, a
database without a key is not served, and an older server's key file is
imported by init."""

import json
import os
import sqlite3
import subprocess
import time
import unittest

import e2e


try:  # the license server's harness comes with the server
    import license_server
    from license_server import SERVER, TIMEOUT, LicenseServer, run_server_command, server_environment
    from test_activation_transfer import Machine, catalogue
except ImportError:
    license_server = None

DAY = 86400
NO_KEY = "kelmo-license-server: The database holds no signing key; run kelmo-license-server init first\n"

# The schema step that moved the signing keys into the database.
SIGNING_KEYS_SCHEMA = 8


def key_id_of(certificate: str) -> str:
    (line,) = [line for line in certificate.splitlines() if line.startswith("key_id: ")]
    return line[len("key_id: "):]


class SigningKeyCases:
    """Mixed into an E2ETestCase; a subclass gives database() and sql()."""

    def database(self):
        return None

    def sql(self, statement):
        """Runs one statement on the server's database; its rows."""
        with sqlite3.connect(self.server.database[len("sqlite://"):]) as db:
            return db.execute(statement).fetchall()

    def setUp(self):
        self.dir = license_server.temporary_folder("kelmo-signing-")
        path = license_server.write_catalogue(self.dir, catalogue())
        self.server = LicenseServer(database=self.database(), catalogue=path)
        self.server.start()
        self.addCleanup(self.server.kill)

    def admin(self, *args, now=None):
        env = server_environment()
        if now is not None:
            env["KELMO_LICENSE_SERVER_NOW"] = str(now)
        result = subprocess.run([str(SERVER), *args, "--database", self.server.database], capture_output=True,
                                timeout=TIMEOUT, env=env)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def rotate(self, *args, now=None):
        status, out, err = self.admin("signing-key", "rotate", "--json", *args, now=now)
        self.assertEqual((status, err), (0, ""), out)
        return json.loads(out)

    def server_key(self, server=None):
        answer = (server or self.server).request("GET", "/api/v1/server-key")
        self.assertEqual(answer.status, 200, answer)
        return answer.json

    def exported(self, machine, name):
        result = machine.run("export", "-f", str(self.dir / name))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return str(self.dir / f"{name}.tar.gz")

    def test_a_rotation_is_followed_by_hosts_machines_and_imports(self):
        a, b = Machine(self.dir / "a", self.server.url), Machine(self.dir / "b", self.server.url)
        c = Machine(self.dir / "c", self.server.url)
        self.assertEqual(a.run("attach", "-p", "4001").returncode, 0)
        archive = self.exported(a, "before")
        before = self.server_key()
        self.assertEqual(before["previous"], [])
        self.assertEqual((b.root / "server-key.pub").read_text(), before["public_key"] + "\n")

        rotated = self.rotate("--grace", "2d")
        self.assertEqual(rotated["previous"], before["key_id"])
        self.assertNotEqual(rotated["key_id"], before["key_id"])

        # The host that ran through the rotation signs with the new key at
        # once, and so does a second host on the same database.
        second = LicenseServer(database=self.server.database, init=False).start()
        self.addCleanup(second.kill)
        for host in (self.server, second):
            document = self.server_key(host)
            self.assertEqual(document["key_id"], rotated["key_id"])
            self.assertEqual([key["key_id"] for key in document["previous"]], [before["key_id"]])
            previous = document["previous"][0]
            self.assertEqual(previous["public_key"], before["public_key"])
            self.assertEqual(previous["valid_until"] - previous["retired_at"], 2 * DAY)
            held = host.request("GET", "/api/v1/activations", token=a.token()).json["activations"]
            self.assertEqual([key_id_of(activation["certificate"]) for activation in held], [rotated["key_id"]])

        # A machine learns the rotation at its next request (the health answer
        # names the new key), keeping the previous key beside it; a second
        # request asks for the keys no more.
        asked = self.server.log_text().count("GET /api/v1/server-key 200")
        for _ in range(2):
            result = a.run("status")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual((a.root / "server-key.pub").read_text(), document["public_key"] + "\n")
            self.assertEqual((a.root / "server-keys-previous").read_text(),
                             f"{before['public_key']} {previous['valid_until']}\n")
        self.assertEqual(self.server.log_text().count("GET /api/v1/server-key 200"), asked + 1)
        # So does a machine whose next request is an attach: its certificate
        # names the new key.
        result = c.run("attach", "-p", "4002")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((c.root / "server-key.pub").read_text(), document["public_key"] + "\n")
        self.assertEqual((c.root / "server-keys-previous").read_text(),
                         f"{before['public_key']} {previous['valid_until']}\n")

        # The export from before the rotation imports: the machine learns the
        # new key and keeps the previous one beside it.
        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((b.root / "server-key.pub").read_text(), document["public_key"] + "\n")
        self.assertEqual((b.root / "server-keys-previous").read_text(),
                         f"{before['public_key']} {previous['valid_until']}\n")
        state = json.loads((b.root / "state.json").read_text())
        self.assertEqual([key_id_of(activation["certificate"]) for activation in state["activations"]],
                         [rotated["key_id"]])
        self.assertEqual(a.serials(), b.serials())
        self.assertEqual(os.stat(b.root / "server-keys-previous").st_mode & 0o777, 0o600)

        status, out, _ = self.admin("signing-key", "list", "--json")
        listed = json.loads(out)["keys"]
        self.assertEqual([(key["key_id"], key["state"]) for key in listed],
                         [(rotated["key_id"], "current"), (before["key_id"], "previous")])
        status, out, _ = self.admin("events", "list", "--json")
        actions = [(event["action"], event["object"]) for event in json.loads(out)["events"]
                   if event["action"].startswith("signing_key.")]
        self.assertEqual(actions, [("signing_key.rotate", rotated["key_id"])])
        # The server's keys go with the registration.
        result = b.run("unregister")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in ("server-key.pub", "server-keys-previous"):
            self.assertFalse((b.root / name).exists(), name)

    def test_past_its_grace_period_a_previous_keys_certificate_is_refused(self):
        a, b = Machine(self.dir / "a", self.server.url), Machine(self.dir / "b", self.server.url)
        self.assertEqual(a.run("attach", "-p", "4001").returncode, 0)
        archive = self.exported(a, "old")
        old = self.server_key()["key_id"]
        # Rotated two days ago with a grace of one day: over since yesterday.
        rotated = self.rotate("--grace", "1d", now=int(time.time()) - 2 * DAY)
        self.assertEqual(rotated["previous"], old)
        held = a.serials()

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"is refused: it is signed by the license server's previous key {old}, whose grace period "
                      f"ended at {rotated['valid_until']}", result.stdout + result.stderr)
        self.assertEqual(b.serials(), [])
        answer = self.server.request("GET", "/api/v1/activations", token=a.token())
        self.assertEqual(sorted(activation["serial"] for activation in answer.json["activations"]), held)

    def test_a_host_refuses_a_database_without_a_key_or_a_key_it_does_not_know(self):
        # A key file of another database.
        other = license_server.temporary_folder()
        init = run_server_command(["init", "--database", f"sqlite://{other}/other.db"])
        self.assertEqual(init.returncode, 0, init.stderr)
        with sqlite3.connect(other / "other.db") as db:
            (secret,) = db.execute("SELECT secret_key FROM signing_keys").fetchone()
        foreign = other / "foreign.key"
        foreign.write_text(secret + "\n")
        foreign.chmod(0o600)
        serve = ["serve", "--database", self.server.database, "--listen", "127.0.0.1:0"]
        refused = run_server_command([*serve, "--key-file", str(foreign)])
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr.decode(),
                         rf"^kelmo-license-server: The key file {foreign} holds the key [0-9a-f]{{16}}, which this "
                         r"database does not know; the server signs only with the database's keys")

        self.sql("DELETE FROM signing_keys")
        refused = run_server_command(serve)
        self.assertEqual((refused.returncode, refused.stderr.decode()), (1, NO_KEY))
        self.assertEqual(self.admin("signing-key", "rotate"), (1, "", NO_KEY))
        # The server that ran on gives no certificate it cannot sign, and takes nothing.
        machine = self.server.register()
        answer = self.server.request("POST", "/api/v1/pools/4001/attach", body={}, token=machine["token"])
        self.assertEqual(answer.status, 500, answer)
        self.assertEqual([str(count) for (count,) in self.sql("SELECT COUNT(*) FROM activations")], ["0"])
        self.assertIn("database failure: the database holds no signing key", self.server.log_text())

    def test_init_imports_an_older_servers_key_file_once(self):
        machine = Machine(self.dir / "m", self.server.url)
        key = self.server_key()
        self.assertEqual(self.server.stop(), 0)
        # The database as an older server left it: its key in a file.
        ((secret,),) = self.sql("SELECT secret_key FROM signing_keys")
        key_file = self.key_file_path()
        key_file.write_text(secret + "\n")
        key_file.chmod(0o600)
        self.sql("DROP TABLE signing_keys")
        self.sql(f"DELETE FROM schema_version WHERE version = {SIGNING_KEYS_SCHEMA}")
        given = [] if self.server.database.startswith("sqlite:") else ["--key-file", str(key_file)]
        init = run_server_command(["init", "--database", self.server.database, "--no-catalogue", *given])
        self.assertEqual(init.returncode, 0, init.stderr)
        self.assertIn(f"kelmo-license-server: imported the signing key {key['key_id']} from {key_file} into the "
                      "database; the key files are no longer needed\n", init.stderr.decode())
        # Once: a second init finds the key in the database.
        again = run_server_command(["init", "--database", self.server.database, "--no-catalogue", *given])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("signing key", again.stderr.decode())
        status, out, _ = self.admin("events", "list", "--json")
        self.assertEqual([(event["action"], event["object"]) for event in json.loads(out)["events"]
                          if event["action"].startswith("signing_key.")],
                         [("signing_key.import", key["key_id"])])
        # Afterwards the file is not needed: the machine's key still checks.
        key_file.unlink()
        self.server.start()
        self.assertEqual(self.server_key()["public_key"], key["public_key"])
        self.assertEqual((machine.root / "server-key.pub").read_text(), key["public_key"] + "\n")

    def key_file_path(self):
        return license_server.temporary_folder() / "server.key"


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class SqliteSigningKeyTest(SigningKeyCases, e2e.E2ETestCase):
    def key_file_path(self):
        # Where an older server kept it, beside the database.
        return license_server.Path(self.server.database[len("sqlite://"):] + ".key")


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class PostgresSigningKeyTest(SigningKeyCases, e2e.E2ETestCase):
    def database(self):
        from postgres_cluster import cluster
        return cluster().new_database()

    def sql(self, statement):
        from postgres_cluster import cluster, database_name
        output = cluster().sql(database_name(self.server.database), statement)
        return [tuple(line.split("|")) for line in output.splitlines() if line]


if __name__ == "__main__":
    unittest.main()
