"""The license server on PostgreSQL, in a throwaway cluster: the API cases,
two server processes sharing one database under concurrent attaches, a
SIGKILL amid changes, the database going away, and the C++ store tests."""

import os
import signal
import subprocess
import time
import unittest

from license_server import (BUILD_DIR, LicenseServer, fleet_catalogue, run_server_command, temporary_folder,
                            write_catalogue)
from license_server_cases import (AGREEMENT_SQL, ApiCases, attach_from_many, churn_until_killed,
                                  health_once_the_check_is_stale)
from postgres_cluster import cluster, database_name


class PostgresApiTest(ApiCases, unittest.TestCase):
    def new_database(self):
        return cluster().new_database()

    def key_file(self):
        return temporary_folder() / "server.key"

    def run_sql(self, script):
        cluster().sql(database_name(self.server.database), script)


def agreement(url):
    rows = cluster().sql(database_name(url), AGREEMENT_SQL).split()
    return [row.split("|") for row in rows]


class PostgresFleetTest(unittest.TestCase):
    def setUp(self):
        self.url = cluster().new_database()
        self.key = temporary_folder() / "server.key"
        catalogue = fleet_catalogue()
        catalogue["pools"][0]["products"][0].update(quantity=8, consumed=3)  # 5 free in pool 4001
        self.catalogue = write_catalogue(temporary_folder(), catalogue)

    def server(self, init=False):
        server = LicenseServer(database=self.url, catalogue=self.catalogue, key_file=self.key, init=init)
        server.start()
        self.addCleanup(server.kill)
        return server

    def test_no_key_file_is_needed(self):
        result = run_server_command(["init", "--database", self.url])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         r"kelmo-license-server: created the signing key [0-9a-f]{16} in the database\n")

    def test_two_servers_never_over_consume_one_pool(self):
        first = self.server(init=True)
        second = self.server()
        machines = [(first if i % 2 else second).register(machine_name=f"m{i}") for i in range(24)]
        statuses = attach_from_many([first, second], machines, "4001")
        self.assertEqual(sorted(statuses, key=str), [201] * 5 + [409] * 19)
        for row in agreement(self.url):
            self.assertEqual(row[2], row[4], row)
        counts = {tuple(row[:2]): row for row in agreement(self.url)}
        self.assertEqual(counts[("4001", "1001")][2:], ["5", "8", "5"])
        self.assertEqual(first.stop(), 0)
        self.assertEqual(second.stop(), 0)

    def test_sigkill_amid_changes_leaves_counts_and_activations_in_agreement(self):
        server = self.server(init=True)
        machines = [server.register() for _ in range(8)]
        threads, answered = churn_until_killed(server, machines, seconds=20)
        deadline = time.monotonic() + 15
        while answered[0] < 60 and time.monotonic() < deadline:
            time.sleep(0.02)
        server.process.send_signal(signal.SIGKILL)
        server.process.wait(timeout=10)
        for thread in threads:
            thread.join(timeout=30)
        self.assertGreaterEqual(answered[0], 60)
        restarted = self.server()
        for row in agreement(self.url):
            self.assertEqual(row[2], row[4], row)
            self.assertLessEqual(int(row[2]), int(row[3]), row)
        self.assertEqual(restarted.request("GET", "/api/v1/health").status, 200)

    def test_health_fails_while_the_database_is_gone(self):
        server = self.server(init=True)
        name = database_name(self.url)
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        cluster().sql("postgres", f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{name}'")
        cluster().sql("postgres", f"ALTER DATABASE {name} RENAME TO {name}_away")
        try:
            answer = health_once_the_check_is_stale(server)
            self.assertEqual(answer.status, 503, answer)
            self.assertEqual(answer.json["error"]["code"], "unavailable")
            self.assertEqual(answer.headers["Retry-After"], "5")
        finally:
            cluster().sql("postgres", f"ALTER DATABASE {name}_away RENAME TO {name}")
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)

    def test_store_unit_tests_on_postgres(self):
        env = dict(os.environ, KELMO_TEST_POSTGRES_URL=cluster().new_database(), LC_ALL="C", TZ="UTC")
        result = subprocess.run([str(BUILD_DIR / "tests" / "unit_tests"), "--gtest_filter=LicenseStoreTest.*"], capture_output=True, env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout.decode()[-3000:])
        self.assertRegex(result.stdout.decode(), r"\[  PASSED  \] [1-9][0-9]* tests")


if __name__ == "__main__":
    unittest.main()
