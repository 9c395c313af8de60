"""Running kelmo-license-server as an operator does: the purge that serve
runs by itself, request log lines that name who asked and from where, the
log file reopened and the TLS certificate reloaded on SIGHUP, and catalogue
imports checked against the revision already applied."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import unittest
from unittest import mock

from license_server import (SERVER, TIMEOUT, LicenseServer, fleet_catalogue, make_tls_certificate,
                            run_server_command, server_environment, temporary_folder, write_catalogue)

DAY = 86400


def wait_for(predicate, what: str):
    """Polls for at most TIMEOUT seconds; the last value seen."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def admin_json(database: str, *args, now=None):
    env = server_environment()
    if now is not None:
        env["KELMO_LICENSE_SERVER_NOW"] = str(now)
    result = subprocess.run([str(SERVER), *args, "--database", database, "--json"], capture_output=True,
                            timeout=TIMEOUT, env=env)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"{args}: {result.returncode} {result.stderr.decode()}")
    return json.loads(result.stdout)


class ScheduledPurgeTest(unittest.TestCase):
    def start(self, server, now, *extra):
        server.extra_args = list(extra)
        with mock.patch.dict(os.environ, {"KELMO_LICENSE_SERVER_NOW": str(now)}):
            return server.start()

    def test_serve_purges_the_stale_machines_by_itself_and_keeps_the_fresh(self):
        catalogue = write_catalogue(temporary_folder(), fleet_catalogue())
        server = LicenseServer(catalogue=catalogue)
        self.addCleanup(server.kill)
        start = int(time.time())
        self.start(server, start)
        stale = server.register(machine_name="stale")
        self.assertEqual(server.request("POST", "/api/v1/pools/4001/attach", token=stale["token"]).status, 201)
        self.assertEqual(server.stop(), 0)
        # 40 days on, another machine registers; the stale one is not heard from.
        later = start + 40 * DAY
        self.start(server, later)
        fresh = server.register(machine_name="fresh")
        self.assertEqual(server.stop(), 0)
        self.assertNotIn("purged", server.log_text())  # off by default

        self.start(server, later, "--purge-after", "30d")
        line = wait_for(lambda: [l for l in server.log_text().splitlines() if " purged " in l],
                        "the purge's log line")
        self.assertEqual(len(line), 1, server.log_text())
        self.assertTrue(line[0].endswith(
            f"purged 1 machines not seen since {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(later - 30 * DAY))}"
            "; 1 activations returned"), line)
        machines = admin_json(server.database, "machines", "list")["machines"]
        self.assertEqual([m["id"] for m in machines], [fresh["uuid"]])
        self.assertEqual(server.request("GET", "/api/v1/machines/self", token=stale["token"]).status, 401)
        self.assertEqual(server.request("GET", "/api/v1/machines/self", token=fresh["token"]).status, 200)
        events = admin_json(server.database, "events", "list", "--since", "1d", now=later)["events"]
        self.assertEqual([(e["actor"], e["action"], e["object"]) for e in events if e["action"] == "machine.purge"],
                         [("serve", "machine.purge", stale["uuid"])])
        self.assertEqual(server.stop(), 0)

    def test_a_purge_age_that_is_not_a_duration_is_refused(self):
        server = LicenseServer()
        for value in ("0d", "-5d", "30", "soon", "30x"):
            with self.subTest(value=value):
                result = subprocess.run([str(SERVER), "serve", "--database", server.database, "--listen",
                                         "127.0.0.1:0", "--purge-after", value],
                                        capture_output=True, timeout=TIMEOUT, env=server_environment())
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "kelmo-license-server: --purge-after needs a duration such as 90d, 2w or 12h, "
                                 f"not {value}\n")
                self.assertEqual(result.stdout, b"")


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class RequestLogTest(unittest.TestCase):
    """Each request's line names the client's address and, once known, the
    machine, user or key that asked; a failed login names the user, escaped."""

    def check_lines(self, listen: str, address: str):
        server = LicenseServer(listen=listen).start()
        self.addCleanup(server.kill)
        machine = server.register(machine_name="logged")
        secret = admin_json(server.database, "keys", "add", "--organization", "Demo", "--name", "rack-key")["secret"]
        keyed = server.request("POST", "/api/v1/machines", {"user": "rack-key", "password": secret,
                                                            "machine_name": "keyed"})
        self.assertEqual(keyed.status, 201, keyed)
        cases = [
            # (request, the end of its log line)
            (("GET", "/api/v1/health", None, None), f"GET /api/v1/health 200 MS ms from {address}"),
            (("GET", "/api/v1/machines/self", None, machine["token"]),
             f"GET /api/v1/machines/self 200 MS ms from {address} machine {machine['uuid']}"),
            (("GET", "/api/v1/machines/self", None, "not-a-token"),
             f"GET /api/v1/machines/self 401 MS ms from {address}"),
            (("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password", "machine_name": "again"},
              None), f'POST /api/v1/machines 201 MS ms from {address} user "demo"'),
            (("POST", "/api/v1/machines", {"user": "demo", "password": "wrong", "machine_name": "x"}, None),
             f'POST /api/v1/machines 401 MS ms from {address} user "demo"'),
            # A name cannot close its quotes early nor reorder what follows it.
            (("POST", "/api/v1/machines", {"user": 'evil" from 10.0.0.9 \\\u202e', "password": "wrong",
                                           "machine_name": "x"}, None),
             f'POST /api/v1/machines 401 MS ms from {address} user "evil\\" from 10.0.0.9 \\\\\\u{{202e}}"'),
        ]
        for (method, path, body, token), _ in cases:
            server.request(method, path, body, token=token)
        self.assertEqual(server.stop(), 0)
        lines = [line.split(" kelmo-license-server: ", 1)[1] for line in server.log_text().splitlines()]
        requests = [re.sub(r" \d+\.\d{3} ms ", " MS ms ", line) for line in lines if " ms from " in line]
        self.assertIn(f'POST /api/v1/machines 201 MS ms from {address} user "demo"', requests)  # the fixture's
        # A line is written once the answer is, so near lines may come in either order.
        self.assertCountEqual(requests[-len(cases) - 1:],
                              [expected for _, expected in cases] +
                              [f'POST /api/v1/machines 201 MS ms from {address} key "rack-key"'])
        failed = [line for line in lines if line.startswith("failed login")]
        self.assertEqual(failed, [f'failed login for the user "demo" from {address}',
                                  f'failed login for the user "evil\\" from 10.0.0.9 \\\\\\u{{202e}}" from {address}'])

    def test_lines_name_the_client_and_who_asked(self):
        self.check_lines("127.0.0.1:0", "127.0.0.1")

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback here")
    def test_an_ipv6_client_is_named_too(self):
        self.check_lines("[::1]:0", "::1")


class HangUpTest(unittest.TestCase):
    def test_sighup_reopens_a_moved_log_and_reloads_the_certificate_keeping_connections(self):
        folder = temporary_folder()
        log = folder / "server.log"
        server = LicenseServer(tls=True, extra_args=["--log-file", str(log)]).start()
        self.addCleanup(server.kill)
        cert, key = server.tls_files
        old = server.connection()
        self.addCleanup(old.close)
        self.assertEqual(server.request("GET", "/api/v1/health", connection=old).status, 200)
        first = old.sock.getpeercert(binary_form=True)
        self.assertTrue(wait_for(lambda: "GET /api/v1/health 200" in log.read_text(), "the first line"))

        # Rotation: the log moved away, a renewed certificate in place, then SIGHUP.
        rotated = folder / "server.log.1"
        os.replace(log, rotated)
        renewed_cert, renewed_key = make_tls_certificate(folder, name="renewed")
        os.replace(renewed_cert, cert)
        os.replace(renewed_key, key)
        renewed = ssl.PEM_cert_to_DER_cert(cert.read_text())
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: log.exists() and "reloaded the TLS certificate" in log.read_text(),
                                 "the reload's lines"), rotated.read_text())
        self.assertIn(f"received SIGHUP; reopened the log file {log}", log.read_text())
        self.assertNotIn("SIGHUP", rotated.read_text())
        self.assertEqual(log.stat().st_mode & 0o077 & ~0o040, 0)  # no one else may write or read it all

        # The connection opened before still answers, with the old certificate.
        self.assertEqual(server.request("GET", "/api/v1/health", connection=old).status, 200)
        self.assertEqual(old.sock.getpeercert(binary_form=True), first)
        fresh = server.connection(ca_file=cert)
        self.addCleanup(fresh.close)
        self.assertEqual(server.request("GET", "/api/v1/health", connection=fresh).status, 200)
        self.assertEqual(fresh.sock.getpeercert(binary_form=True), renewed)
        self.assertEqual(server.stop(), 0)
        # The requests after the reload and the shutdown went to the new file only.
        self.assertEqual(log.read_text().count("GET /api/v1/health 200"), 2)
        self.assertEqual(rotated.read_text().count("GET /api/v1/health 200"), 1)
        self.assertIn("stopped", log.read_text())
        self.assertEqual(server.log_text(), "")  # nothing left on standard error

    def test_a_log_file_that_cannot_be_opened_stops_the_start(self):
        server = LicenseServer()
        missing = temporary_folder() / "no-such-folder" / "server.log"
        result = subprocess.run([str(SERVER), "serve", "--database", server.database, "--listen", "127.0.0.1:0",
                                 "--log-file", str(missing)],
                                capture_output=True, timeout=TIMEOUT, env=server_environment())
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr.decode(), f"kelmo-license-server: Cannot open the log file {missing}: "
                                                 "No such file or directory\n")


class CatalogueImportTest(unittest.TestCase):
    """catalogue import applies a file once, says what changed, and refuses
    a file older than the one applied unless forced."""

    def setUp(self):
        self.folder = temporary_folder()
        self.server = LicenseServer(catalogue=write_catalogue(self.folder, fleet_catalogue(now=1_800_000_000)))

    def run_import(self, catalogue, *options, name="catalogue.json", database=None):
        path = write_catalogue(self.folder, catalogue, name=name)
        env = server_environment()
        result = subprocess.run([str(SERVER), "catalogue", "import", str(path), "--database",
                                 database or self.server.database, *options], capture_output=True, timeout=TIMEOUT, env=env)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def tallies(self, out):
        document = json.loads(out)
        return {kind: tuple(document[kind][k] for k in ("added", "changed", "removed"))
                for kind in ("users", "pools", "repositories")}, document["revision"]

    def test_holders_an_offline_catalogue_records_are_left_out_and_stay_counted(self):
        catalogue = dict(fleet_catalogue(now=1_800_000_000), revision=1)
        pool, product = catalogue["pools"][0], catalogue["pools"][0]["products"][0]
        product["consumed"] = 2
        organization = catalogue["users"][0]["organization"]
        catalogue["activations"] = [{"serial": f"100000000000000{i}", "pool": pool["id"], "product": product["id"],
                                     "machine": f"offline-{i}", "organization": organization} for i in (1, 2)]
        status, out, err = self.run_import(catalogue, "--json")
        self.assertEqual((status, err), (0, ""))

        def consumed():
            rows = admin_json(self.server.database, "pools", "list")["pools"]
            return next(r["consumed"] for r in rows if (r["pool"], r["product"]) == (pool["id"], product["id"]))

        # The offline machines are unknown here: their activations count as taken elsewhere.
        self.assertEqual(consumed(), 2)
        self.assertEqual(admin_json(self.server.database, "machines", "list")["machines"], [])
        # A damaged record refuses the file like any other field, changing nothing.
        damaged = dict(catalogue, revision=2)
        damaged["activations"] = [dict(catalogue["activations"][0], machine="two words")]
        status, out, err = self.run_import(damaged)
        self.assertEqual((status, out), (2, ""))  # a malformed value
        self.assertIn('activations[0].machine: expected one word without blanks, not "two words"', err)
        self.assertEqual(consumed(), 2)

    def test_revisions_are_applied_in_order_and_changes_counted(self):
        base = fleet_catalogue(now=1_800_000_000)
        first = dict(base, revision=3)
        status, out, err = self.run_import(first, "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.tallies(out), ({"users": (0, 0, 0), "pools": (0, 0, 0), "repositories": (0, 0, 0)}, 3))

        # Revision 4: a user added, a pool's quantity changed, a repository removed.
        newer = json.loads(json.dumps(first))
        newer["revision"] = 4
        newer["users"].append({"name": "late", "password": "late-password", "organization": newer["users"][0]["organization"]})
        newer["pools"][0]["products"][0]["quantity"] += 5
        newer["repositories"].pop()
        status, out, err = self.run_import(newer, "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.tallies(out), ({"users": (1, 0, 0), "pools": (0, 1, 0), "repositories": (0, 0, 1)}, 4))
        # Applying it again changes nothing; the text report says so.
        self.assertEqual(self.run_import(newer), (
            0, f"Applied the catalogue {self.folder}/catalogue.json (revision 4): users: 0 added, 0 changed, "
               "0 removed; pools: 0 added, 0 changed, 0 removed; repositories: 0 added, 0 changed, 0 removed\n", ""))
        users_before = admin_json(self.server.database, "users", "list")

        older_text = (f"kelmo-license-server: The catalogue has revision 3, older than the revision 4 already "
                      "applied; give --force to load it all the same\n")
        edited = json.loads(json.dumps(newer))
        edited["users"].pop()
        refusals = [
            ("an older revision", first, 3),
            ("no revision at all", base, 0),
            ("the same revision, other contents", edited, 4),
        ]
        for what, catalogue, revision in refusals:
            with self.subTest(what):
                status, out, err = self.run_import(catalogue)
                self.assertEqual((status, out), (2, ""))
                if revision < 4:
                    self.assertEqual(err, older_text.replace("revision 3,", f"revision {revision},"))
                else:
                    self.assertEqual(err, "kelmo-license-server: The catalogue has the revision 4 already applied, "
                                          "but other contents: raise its \"revision\"; give --force to load it all "
                                          "the same\n")
                self.assertEqual(admin_json(self.server.database, "users", "list"), users_before)
        # init --catalogue takes the same check.
        path = write_catalogue(self.folder, first, name="old.json")
        result = run_server_command(["init", "--database", self.server.database, "--catalogue", str(path)])
        self.assertEqual((result.returncode, result.stderr.decode()), (1, older_text))

        # Forced, the older file goes back in, and becomes the one applied.
        status, out, err = self.run_import(first, "--force", "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.tallies(out), ({"users": (0, 0, 1), "pools": (0, 1, 0), "repositories": (1, 0, 0)}, 3))
        self.assertEqual(self.run_import(first)[0], 0)
        events = admin_json(self.server.database, "events", "list")["events"]
        self.assertEqual([e["action"] for e in events].count("catalogue.import"), 5)

    def test_a_revision_that_is_not_a_whole_number_is_refused(self):
        for revision in (-1, 1.5, "7", None, 2**63):
            with self.subTest(revision=revision):
                catalogue = dict(fleet_catalogue(now=1_800_000_000), revision=revision)
                status, out, err = self.run_import(catalogue)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.endswith("cannot be read: revision: expected a whole number, 0 or more\n"), err)

    def test_serve_and_a_second_init_load_no_catalogue_by_themselves(self):
        status, out, err = self.run_import(dict(fleet_catalogue(now=1_800_000_000), revision=1))
        self.assertEqual(status, 0, err)
        # A quantity the administrator set must outlive a later init and start.
        admin_json(self.server.database, "pools", "set-quantity", "4001", "1001", "50")
        before = admin_json(self.server.database, "pools", "list")
        result = run_server_command(["init", "--database", self.server.database])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("loaded", result.stderr.decode())
        with self.server:
            pass
        self.assertEqual(admin_json(self.server.database, "pools", "list"), before)

    def test_init_without_a_catalogue_leaves_a_new_database_empty(self):
        database = f"sqlite://{self.folder}/empty.db"
        result = run_server_command(["init", "--database", database, "--no-catalogue"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("loaded", result.stderr.decode())
        self.assertEqual(admin_json(database, "users", "list")["users"], [])
        self.assertEqual(admin_json(database, "pools", "list")["pools"], [])
        # The first file then loads as into any database.
        status, out, err = self.run_import(fleet_catalogue(now=1_800_000_000), "--json", database=database)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.tallies(out)[0]["users"], (2, 0, 0))


if __name__ == "__main__":
    unittest.main()
