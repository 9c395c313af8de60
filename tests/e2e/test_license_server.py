"""End-to-end tests of kelmo-license-server on SQLite: its command line, the
API cases (license_server_cases.py), TLS, shutdown, health without a
database, failed-login slowdown, metrics and the log."""

import json
import os
import re
import signal
import sqlite3
import ssl
import threading
import time
import unittest
import warnings

from license_server import (SCHEMA_VERSION, TIMEOUT, LicenseServer, fleet_catalogue, run_server_command, temporary_folder,
                            write_catalogue)
from license_server_cases import (AGREEMENT_SQL, ApiCases, attach_from_many, churn_until_killed,
                                  health_once_the_check_is_stale)
from test_translation import GERMAN_LOCALE, _german_locale_environment


class SqliteApiTest(ApiCases, unittest.TestCase):
    pass


def dump(path) -> list:
    with sqlite3.connect(path) as db:
        return list(db.iterdump())


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder()
        self.db = f"sqlite://{self.folder}/licenses.db"

    def check(self, args, status, stderr, stdout=b""):
        result = run_server_command(args)
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()), (status, stdout, stderr))

    def test_init_creates_database_and_key(self):
        result = run_server_command(["init", "--database", self.db])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        with sqlite3.connect(self.folder / "licenses.db") as db:
            key_id, = db.execute("SELECT key_id FROM signing_keys WHERE retired = 0").fetchone()
        self.assertEqual(result.stderr.decode(),
                         "kelmo-license-server: loaded the demo catalogue: users: 1 added, 0 changed, 0 removed; "
                         "pools: 4 added, 0 changed, 0 removed; repositories: 3 added, 0 changed, 0 removed\n"
                         f"kelmo-license-server: created the signing key {key_id} in the database\n"
                         f"kelmo-license-server: the database {self.db} is ready (schema version {SCHEMA_VERSION})\n")
        self.assertFalse((self.folder / "licenses.db.key").exists())
        with sqlite3.connect(self.folder / "licenses.db") as db:
            users = db.execute("SELECT name, password_hash, organization FROM users").fetchall()
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(len(users), 1)
        name, hashed, organization = users[0]
        self.assertEqual((name, organization), ("demo", "Demo"))
        self.assertTrue(hashed.startswith("$argon2id$v=19$m=19456,t=2,p=1$"), hashed)
        self.assertNotIn(b"demo-password", (self.folder / "licenses.db").read_bytes())

    def test_loading_a_catalogue_again_changes_nothing_and_an_edit_updates(self):
        catalogue = fleet_catalogue(now=1_800_000_000)
        path = write_catalogue(self.folder, catalogue)
        self.assertEqual(run_server_command(["init", "--database", self.db, "--catalogue", str(path)]).returncode, 0)
        first = dump(self.folder / "licenses.db")
        self.assertEqual(run_server_command(["init", "--database", self.db, "--catalogue", str(path)]).returncode, 0)
        self.assertEqual(dump(self.folder / "licenses.db"), first)

        catalogue["pools"][0]["products"][0]["quantity"] = 50
        catalogue["pools"][0]["products"][0]["consumed"] = 7
        catalogue["pools"].pop()  # pool 5001 goes
        catalogue["repositories"].pop()
        catalogue["users"][0]["password"] = "changed"
        write_catalogue(self.folder, catalogue)
        self.assertEqual(run_server_command(["init", "--database", self.db, "--catalogue", str(path)]).returncode, 0)
        with sqlite3.connect(self.folder / "licenses.db") as db:
            self.assertEqual(db.execute("SELECT quantity, consumed, reserved FROM pool_products "
                                        "WHERE pool_id = '4001'").fetchall(), [(50, 7, 7)])
            self.assertEqual(db.execute("SELECT COUNT(*) FROM pools WHERE id = '5001'").fetchone()[0], 0)
            self.assertEqual(db.execute("SELECT name FROM repositories").fetchall(), [("kelmo-os-main",)])
        server = LicenseServer(database=self.db, init=False).start()
        try:
            self.assertEqual(server.request("POST", "/api/v1/machines",
                                            {"user": "demo", "password": "demo-password"}).status, 401)
            server.register(password="changed")
        finally:
            self.assertEqual(server.stop(), 0)

    def test_an_edit_keeps_the_activations_taken(self):
        catalogue = fleet_catalogue()
        path = write_catalogue(self.folder, catalogue)
        run_server_command(["init", "--database", self.db, "--catalogue", str(path)])
        server = LicenseServer(database=self.db, init=False).start()
        try:
            machine = server.register()
            self.assertEqual(server.request("POST", "/api/v1/pools/5001/attach", token=machine["token"]).status,
                             404)
            self.assertEqual(server.request("POST", "/api/v1/pools/4002/attach", token=machine["token"]).status,
                             201)
        finally:
            server.stop()
        # consumed = the catalogue's own count + the machines' activations.
        catalogue["pools"][1]["products"][0]["consumed"] = 3
        write_catalogue(self.folder, catalogue)
        self.assertEqual(run_server_command(["init", "--database", self.db, "--catalogue", str(path)]).returncode, 0)
        with sqlite3.connect(self.folder / "licenses.db") as db:
            self.assertEqual(db.execute("SELECT product_id, consumed FROM pool_products WHERE pool_id = '4002' "
                                        "ORDER BY product_id").fetchall(), [("2001", 4), ("2002", 2)])
        # A pool whose activations are held cannot be taken away, nor shrunk below them.
        held = json.loads(json.dumps(catalogue))
        held["pools"] = [p for p in held["pools"] if p["id"] != "4002"]
        write_catalogue(self.folder, held)
        self.check(["init", "--database", self.db, "--catalogue", str(path)], 1,
                   "kelmo-license-server: The catalogue removes product 2001 of pool 4002 still has 1 "
                   "activations held by machines\n")
        catalogue["pools"][1]["products"][1]["quantity"] = 1
        write_catalogue(self.folder, catalogue)
        self.check(["init", "--database", self.db, "--catalogue", str(path)], 1,
                   "kelmo-license-server: The catalogue gives product 2002 of pool 4002 a quantity of 1, fewer "
                   "than its consumed activations\n")

    def test_errors(self):
        missing = self.folder / "missing.json"
        broken = self.folder / "broken.json"
        broken.write_text('{"format": 1, "server": ')
        bad_org = write_catalogue(self.folder, {**fleet_catalogue(), "pools": [
            {"id": "1", "organization": 5, "products": []}]}, "bad-org.json")
        cases = [
            (["init", "--database", "mysql://db/x"], 1,
             "kelmo-license-server: The database URL mysql://db/x is not supported: use "
             "sqlite:///absolute/path.db or postgresql://...\n"),
            (["init", "--database", "sqlite://relative.db"], 1,
             "kelmo-license-server: The database URL sqlite://relative.db needs an absolute path: "
             "sqlite:///absolute/path.db\n"),
            (["init", "--database", f"sqlite://{self.folder}/no/such/dir.db"], 1,
             f"kelmo-license-server: Cannot open the database {self.folder}/no/such/dir.db: "
             "unable to open database file\n"),
            (["init", "--database", self.db, "--catalogue", str(missing)], 1,
             f"kelmo-license-server: Cannot read the catalogue {missing}: No such file or directory\n"),
            (["init", "--database", self.db, "--catalogue", str(bad_org)], 1,
             f"kelmo-license-server: The catalogue {bad_org} cannot be read: "
             "pools[0].organization: expected a string\n"),
            (["serve", "--database", self.db, "--listen", "127.0.0.1"], 1,
             "kelmo-license-server: --listen needs HOST:PORT, such as 127.0.0.1:8443 or [::1]:0, not 127.0.0.1\n"),
            (["serve", "--database", self.db, "--listen", "127.0.0.1:70000"], 1,
             "kelmo-license-server: --listen needs HOST:PORT, such as 127.0.0.1:8443 or [::1]:0, "
             "not 127.0.0.1:70000\n"),
            (["serve", "--database", "postgresql://u:secret@127.0.0.1:1/x", "--listen", "127.0.0.1:0"], 1,
             None),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                result = run_server_command(args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                if stderr is not None:
                    self.assertEqual(result.stderr.decode(), stderr)
                self.assertNotIn(b"secret", result.stderr)
        result = run_server_command(["init", "--database", self.db, "--catalogue", str(broken)])
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().startswith(f"kelmo-license-server: The catalogue {broken} "
                                                          "cannot be read: "), result.stderr)
        for args in (["init"], ["serve", "--database", self.db], ["bogus"], [],
                     ["serve", "--database", self.db, "--listen", "127.0.0.1:0", "--tls-cert", "x"]):
            with self.subTest(args=args):
                result = run_server_command(args)
                self.assertGreaterEqual(result.returncode, 100, result)
                self.assertEqual(result.stdout, b"")
                self.assertNotEqual(result.stderr, b"")

    def test_serve_refuses_unprepared_and_other_hosts(self):
        self.check(["serve", "--database", self.db, "--listen", "127.0.0.1:0"], 1,
                   "kelmo-license-server: The database holds no schema of kelmo-license-server; run "
                   "kelmo-license-server init first\n")
        run_server_command(["init", "--database", self.db])
        for host in ("0.0.0.0:0", "[::]:0"):
            with self.subTest(host):
                self.check(["serve", "--database", self.db, "--listen", host], 1,
                           "kelmo-license-server: Without TLS the server listens only on a loopback address "
                           f"(127.0.0.1, ::1 or localhost), not on {host.rsplit(':', 1)[0].strip('[]')}; "
                           "give --tls-cert and --tls-key to serve other hosts\n")

    def test_a_newer_schema_is_refused_and_left_alone(self):
        run_server_command(["init", "--database", self.db])
        with sqlite3.connect(self.folder / "licenses.db") as db:
            db.execute(f"INSERT INTO schema_version (version) VALUES ({SCHEMA_VERSION + 1})")
        before = dump(self.folder / "licenses.db")
        message = (f"kelmo-license-server: The database has schema version {SCHEMA_VERSION + 1}, newer than this "
                   f"server's {SCHEMA_VERSION}; use a newer kelmo-license-server\n")
        self.check(["init", "--database", self.db], 1, message)
        self.check(["serve", "--database", self.db, "--listen", "127.0.0.1:0"], 1, message)
        self.assertEqual(dump(self.folder / "licenses.db"), before)


class GermanEnvironmentTest(unittest.TestCase):
    """The server sets no locale: in a German environment its answers and
    its messages, the shared code's among them, stay the English sentences
    that its clients read back."""

    def test_answers_and_messages_stay_english(self):
        german = {**_german_locale_environment(), "LANG": GERMAN_LOCALE, "LANGUAGE": "de"}
        folder = temporary_folder()
        bad_org = write_catalogue(folder, {**fleet_catalogue(), "pools": [
            {"id": "1", "organization": 5, "products": []}]}, "bad-org.json")
        database = f"sqlite://{folder}/licenses.db"
        result = run_server_command(["init", "--database", database, "--catalogue", str(bad_org)], locale=german)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, f"kelmo-license-server: The catalogue {bad_org} cannot be read: "
                             "pools[0].organization: expected a string\n"))
        server = LicenseServer(locale=german).start()
        try:
            cases = [("POST", "/api/v1/machines", {"user": "demo", "password": "nope"}, 401,
                      "Wrong user name or password"),
                     ("POST", "/api/v1/machines", {"user": "demo"}, 400, 'The field "password" is missing'),
                     ("GET", "/api/v1/machines/self", None, 401, "This request needs the machine's token")]
            for method, path, body, status, message in cases:
                with self.subTest(path=path, message=message):
                    answer = server.request(method, path, body)
                    self.assertEqual((answer.status, answer.json["error"]["message"]), (status, message))
        finally:
            self.assertEqual(server.stop(), 0)


class ServingTest(unittest.TestCase):
    def test_base_url_then_clean_exit_on_sigterm_and_sigint(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                server = LicenseServer().start()
                self.assertRegex(server.url, r"^http://127\.0\.0\.1:[1-9][0-9]*$")
                # An idle kept-alive connection does not hold the shutdown up.
                idle = server.connection()
                self.assertEqual(server.request("GET", "/api/v1/health", connection=idle).status, 200)
                started = time.monotonic()
                self.assertEqual(server.stop(sig), 0)
                self.assertLess(time.monotonic() - started, 5)
                idle.close()

    def test_ipv6_loopback(self):
        server = LicenseServer(listen="[::1]:0").start()
        try:
            self.assertRegex(server.url, r"^http://\[::1\]:[1-9][0-9]*$")
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_shutdown_answers_every_request_it_took(self):
        server = LicenseServer().start()
        machine = server.register()
        outcomes = []
        stop = threading.Event()

        def client():
            connection = server.connection()
            while not stop.is_set():
                try:
                    answer = server.request("GET", "/api/v1/pools", token=machine["token"], connection=connection)
                except (ConnectionError, OSError, http_client_errors()) as error:
                    outcomes.append(type(error).__name__)
                    return
                outcomes.append(answer.status)
                json.loads(answer.body)  # whole, never cut

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        time.sleep(0.3)
        self.assertEqual(server.stop(), 0)
        stop.set()
        for thread in threads:
            thread.join(timeout=TIMEOUT)
        answered = [o for o in outcomes if o == 200]
        self.assertGreater(len(answered), 10)
        self.assertEqual([o for o in outcomes if isinstance(o, int) and o != 200], [])
        self.assertIn("received SIGTERM; finishing the requests in flight", server.log_text())

    def test_shutdown_waits_for_answers_still_with_the_workers(self):
        # A request held at a worker has nothing pending on its connection's
        # I/O loop; the loop must still be running when the answer comes.
        # Connections are dealt to the loops in turn: four cover them all.
        server = LicenseServer().start()
        self.addCleanup(server.kill)
        tokens = [server.register()["token"] for _ in range(4)]
        connections = [server.connection() for _ in tokens]
        for connection, token in zip(connections, tokens):
            self.assertEqual(server.request("GET", "/api/v1/machines/self", token=token,
                                            connection=connection).status, 200)
        outcomes = []
        blocker = sqlite3.connect(server.folder / "licenses.db", timeout=TIMEOUT, isolation_level=None)
        blocker.execute("BEGIN IMMEDIATE")  # the attaches' writes wait for it
        threads = [threading.Thread(target=lambda c=c, t=t: outcomes.append(server.request(
            "POST", "/api/v1/pools/4001/attach", token=t, connection=c).status))
            for c, t in zip(connections, tokens)]
        for thread in threads:
            thread.start()
        time.sleep(0.5)
        server.process.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        started = time.monotonic()
        blocker.execute("ROLLBACK")
        blocker.close()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5)
        for thread in threads:
            thread.join(timeout=TIMEOUT)
        self.assertEqual(outcomes, [201] * 4)

    def test_health_fails_while_the_database_is_gone(self):
        server = LicenseServer().start()
        try:
            path = server.folder / "licenses.db"
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
            os.rename(path, server.folder / "moved.db")
            answer = health_once_the_check_is_stale(server)
            self.assertEqual(answer.status, 503)
            self.assertEqual(answer.json["error"]["code"], "unavailable")
            self.assertEqual(answer.json["error"]["message"],
                             "The license server's database cannot be used: it is gone or unreadable")
            os.rename(server.folder / "moved.db", path)
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_failed_logins_slow_down_and_are_logged_without_password(self):
        server = LicenseServer().start()
        try:
            wrong = {"user": "demo", "password": "guess-secret-1"}
            statuses = [server.request("POST", "/api/v1/machines", wrong).status for _ in range(3)]
            self.assertEqual(statuses, [401, 401, 401])
            blocked = server.request("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password"})
            self.assertEqual(blocked.status, 429)
            self.assertEqual(blocked.headers["Retry-After"], "1")
            self.assertEqual(blocked.json["error"]["code"], "too_many_attempts")
            # Another name is not held up by this one.
            self.assertEqual(server.request("POST", "/api/v1/machines",
                                            {"user": "x", "password": "y"}).status, 401)
            time.sleep(1.1)
            self.assertEqual(server.request("POST", "/api/v1/machines", wrong).status, 401)
            blocked = server.request("POST", "/api/v1/machines", wrong)
            self.assertEqual((blocked.status, blocked.headers["Retry-After"]), (429, "2"))
            time.sleep(2.1)
            machine = server.register()  # a success clears the count
            self.assertEqual(server.request("POST", "/api/v1/machines", wrong).status, 401)
        finally:
            server.stop()
        log = server.log_text()
        self.assertIn('failed login for the user "demo"', log)
        for secret in ("guess-secret-1", "demo-password", machine["token"], machine["repository_secret"]):
            self.assertNotIn(secret, log)

    def test_metrics_and_request_log(self):
        token_file = temporary_folder() / "metrics.token"
        token_file.write_text("metrics-reader\n")
        server = LicenseServer(extra_args=["--metrics-token-file", str(token_file)]).start()
        try:
            machine = server.register()
            server.request("POST", "/api/v1/pools/4001/attach", token=machine["token"])
            server.request("GET", "/nowhere/" + "x" * 50)
            # A request is counted once its answer is written, so the client
            # can ask for the metrics first: ask again, a bounded number of times.
            unknown = 'kelmo_http_requests_total{route="(unknown)",method="GET",status="404"} 1\n'
            for _ in range(50):
                answer = server.request("GET", "/metrics", token="metrics-reader")
                if unknown in answer.body.decode():
                    break
                time.sleep(0.1)
        finally:
            server.stop()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.headers["Content-Type"], "text/plain; version=0.0.4")
        text = answer.body.decode()
        for line in ('kelmo_http_requests_total{route="/api/v1/machines",method="POST",status="201"} 1',
                     'kelmo_http_requests_total{route="/api/v1/pools/{id}/attach",method="POST",status="201"} 1',
                     'kelmo_http_requests_total{route="(unknown)",method="GET",status="404"} 1',
                     'kelmo_pool_quantity{pool="4001",product="1001"} 10',
                     'kelmo_pool_consumed{pool="4001",product="1001"} 4',
                     'kelmo_machines 1'):
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r'kelmo_http_request_duration_seconds_count\{route="/api/v1/machines"\} 1\n')
        self.assertNotIn("xxxxx", text)
        self.assertRegex(server.log_text(),
                         r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ kelmo-license-server: POST /api/v1/pools/\{id\}/attach "
                         r"201 \d+\.\d{3} ms from 127\.0\.0\.1 machine [0-9a-f-]{36}\n")


class SqliteFleetTest(unittest.TestCase):
    def setUp(self):
        catalogue = fleet_catalogue()
        catalogue["pools"][0]["products"][0].update(quantity=8, consumed=3)  # 5 free in pool 4001
        self.catalogue = write_catalogue(temporary_folder(), catalogue)
        self.first = LicenseServer(catalogue=self.catalogue).start()
        self.addCleanup(self.first.kill)
        self.path = self.first.folder / "licenses.db"

    def agreement(self):
        with sqlite3.connect(self.path) as db:
            return db.execute(AGREEMENT_SQL).fetchall()

    def test_two_servers_on_one_file_never_over_consume(self):
        second = LicenseServer(database=self.first.database, init=False).start()
        self.addCleanup(second.kill)
        machines = [self.first.register() for _ in range(16)]
        statuses = attach_from_many([self.first, second], machines, "4001")
        self.assertEqual(sorted(statuses, key=str), [201] * 5 + [409] * 11)
        for pool, product, held, quantity, activations in self.agreement():
            self.assertEqual(held, activations, (pool, product))
        self.assertIn(("4001", "1001", 5, 8, 5), self.agreement())

    def test_sigkill_amid_changes_leaves_counts_and_activations_in_agreement(self):
        machines = [self.first.register() for _ in range(8)]
        threads, answered = churn_until_killed(self.first, machines, seconds=20)
        deadline = time.monotonic() + 15
        while answered[0] < 60 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.first.process.send_signal(signal.SIGKILL)
        self.first.process.wait(timeout=TIMEOUT)
        for thread in threads:
            thread.join(timeout=30)
        self.assertGreaterEqual(answered[0], 60)
        restarted = LicenseServer(database=self.first.database, init=False).start()
        self.addCleanup(restarted.kill)
        for pool, product, held, quantity, activations in self.agreement():
            self.assertEqual(held, activations, (pool, product))
            self.assertLessEqual(held, quantity)
        self.assertEqual(restarted.request("GET", "/api/v1/health").status, 200)


def http_client_errors():
    import http.client
    return http.client.HTTPException


class TlsTest(unittest.TestCase):
    def test_https_with_the_given_certificate(self):
        server = LicenseServer(tls=True).start()
        try:
            self.assertRegex(server.url, r"^https://127\.0\.0\.1:[1-9][0-9]*$")
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
            server.register()
            # A client that trusts another certificate refuses the server.
            other, _ = __import__("license_server").make_tls_certificate(temporary_folder(), "other")
            with self.assertRaises(ssl.SSLCertVerificationError):
                server.request("GET", "/api/v1/health", connection=server.connection(ca_file=other))
            # TLS 1.2 is served; 1.1 and older are refused (the client here
            # would accept them: security level 0).
            import http.client
            tls12 = ssl.create_default_context(cafile=str(server.tls_files[0]))
            tls12.maximum_version = ssl.TLSVersion.TLSv1_2
            connection = http.client.HTTPSConnection(server.host, server.port, timeout=TIMEOUT, context=tls12)
            connection.request("GET", "/api/v1/health")
            self.assertEqual(connection.getresponse().status, 200)
            self.assertEqual(connection.sock.version(), "TLSv1.2")
            connection.close()
            old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            old.check_hostname = False
            old.verify_mode = ssl.CERT_NONE
            old.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                old.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                old.maximum_version = ssl.TLSVersion.TLSv1_1
            with self.assertRaises((ssl.SSLError, ConnectionError)):
                connection = http.client.HTTPSConnection(server.host, server.port, timeout=TIMEOUT, context=old)
                connection.request("GET", "/api/v1/health")
                connection.getresponse()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_tls_file_errors(self):
        folder = temporary_folder()
        db = f"sqlite://{folder}/licenses.db"
        run_server_command(["init", "--database", db])
        from license_server import make_tls_certificate
        cert, key = make_tls_certificate(folder)
        _, other_key = make_tls_certificate(folder, "other")
        cases = [
            ([str(folder / "none.crt"), str(key)], f"Cannot read the TLS certificate {folder}/none.crt: "),
            ([str(cert), str(folder / "none.key")], f"Cannot read the TLS key {folder}/none.key: "),
            ([str(cert), str(other_key)], None),
        ]
        for (c, k), prefix in cases:
            with self.subTest(cert=c, key=k):
                result = run_server_command(["serve", "--database", db, "--listen", "127.0.0.1:0",
                                             "--tls-cert", c, "--tls-key", k])
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                self.assertTrue(result.stderr.startswith(b"kelmo-license-server: "), result.stderr)
                if prefix:
                    self.assertIn(prefix, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
