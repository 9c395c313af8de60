"""Running kelmo-license-server as an operator does: the purge that serve
runs by itself, request log lines that name who asked and from where, the
log file reopened and the TLS certificate reloaded on SIGHUP, and catalogue
imports checked against the revision already applied."""

import json
import os
import subprocess
import time
import unittest
from unittest import mock

from license_server import (SERVER, TIMEOUT, LicenseServer, fleet_catalogue, run_server_command,
                            server_environment, temporary_folder, write_catalogue)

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


if __name__ == "__main__":
    unittest.main()
