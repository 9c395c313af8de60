"""The license server's refusals on SQLite and on PostgreSQL: control
characters in any text field, the login slowdown (keyed on the account,
counted before the password check, also for unknown names), another
organization's pool, bodies over the limit, /metrics closed by default and
labelled only by route template, and a removed SQLite file answered 503."""

import base64
import json
import os
import random
import re
import socket
import threading
import unittest

from license_server import TIMEOUT, LicenseServer, fleet_catalogue, temporary_folder, write_catalogue
from postgres_cluster import cluster

CONTROLS = ["\u0000", "\n", "\r", "\t", "\u001b[31m", "\u007f"]
WRONG = "not-the-password"


class ServerCase:
    """Mixed into a unittest.TestCase that defines new_database() -> URL or
    None (SQLite) and key_file() -> Path or None: a server on the fleet
    catalogue, stopped after the test."""

    extra_args = ()

    def new_database(self):
        return None

    def key_file(self):
        return None

    def setUp(self):
        self.folder = temporary_folder()
        fleet = fleet_catalogue()
        # A pool of each organization, so that a filter that lets either
        # organization's pools through shows.
        own = dict(fleet["pools"][-1], id="5002", name="Demo's", organization="Demo")
        fleet["pools"].append(own)
        catalogue = write_catalogue(self.folder, fleet)
        self.server = LicenseServer(database=self.new_database(), catalogue=catalogue,
                                    key_file=self.key_file(), extra_args=self.extra_args).start()
        self.addCleanup(self.server.kill)

    def login(self, user, password=WRONG, **fields):
        return self.server.request("POST", "/api/v1/machines", {"user": user, "password": password, **fields})

    def check_error(self, answer, status, code):
        self.assertEqual(answer.status, status, answer)
        self.assertEqual(answer.json["error"]["code"], code, answer)


class RefusalCases(ServerCase):
    def test_control_characters_in_any_text_field_are_refused(self):
        machine = self.server.register()
        token = machine["token"]
        self.assertEqual(self.server.request("POST", "/api/v1/pools/4001/attach", token=token).status, 201)
        for control in CONTROLS:
            bodies = [
                ("/api/v1/machines", {"user": "demo" + control + "zz", "password": "demo-password"}),
                ("/api/v1/machines", {"user": "demo", "password": "demo-password" + control}),
                ("/api/v1/machines", {"user": "demo", "password": "demo-password",
                                      "organization": "Demo" + control}),
                ("/api/v1/machines", {"user": "demo", "password": "demo-password",
                                      "machine_name": "host" + control}),
                ("/api/v1/activations/return", {"serials": ["1234" + control]}),
                ("/api/v1/activations/return", {"pool_id": "4001" + control}),
            ]
            for path, body in bodies:
                with self.subTest(control=control, path=path, body=body):
                    answer = self.server.request("POST", path, body, token=token)
                    self.check_error(answer, 400, "bad_request")
        # A transfer shows signed certificates: a control character in the
        # certificate's serial or in its signature breaks the signature.
        (held,) = self.server.request("GET", "/api/v1/activations", token=token).json["activations"]
        serial_line = f"serial: {held['serial']}\n"
        self.assertIn(serial_line, held["certificate"])
        for control in CONTROLS:
            changed = [{"certificate": held["certificate"].replace(serial_line, f"serial: {held['serial']}{control}\n"),
                        "signature": held["signature"]},
                       {"certificate": held["certificate"], "signature": held["signature"] + control}]
            for entry in changed:
                with self.subTest(control=control, transfer=entry):
                    answer = self.server.request("POST", "/api/v1/activations/transfer", {"certificates": [entry]},
                                                 token=token)
                    self.check_error(answer, 403, "bad_certificate")
        # Nothing was registered nor given back by any of them.
        answer = self.server.request("GET", "/api/v1/activations", token=token)
        self.assertEqual(len(answer.json["activations"]), 1)
        self.assertEqual(self.server.request("GET", "/api/v1/machines/self", token=token).status, 200)
        self.assertNotIn("registered machine", self.server.log_text().split(machine["uuid"], 1)[1])

    def test_control_characters_in_repository_credentials_are_refused(self):
        machine = self.server.register()
        self.server.request("POST", "/api/v1/pools/4001/attach", token=machine["token"])
        good = f"{machine['uuid']}:{machine['repository_secret']}"
        for credentials, status in [(good, 200), (machine["uuid"] + "\u0000x:" + machine["repository_secret"], 401),
                                    (good + "\n", 401)]:
            with self.subTest(credentials=credentials):
                encoded = base64.b64encode(credentials.encode()).decode()
                answer = self.server.request("GET", "/api/v1/repository-auth",
                                             headers={"Authorization": f"Basic {encoded}",
                                                      "X-Kelmo-Repository": "kelmo-os-main"})
                self.assertEqual(answer.status, status, answer)

    def test_a_name_with_a_nul_does_not_escape_the_slowdown(self):
        for _ in range(3):
            self.check_error(self.login("demo"), 401, "wrong_credentials")
        self.check_error(self.login("demo"), 429, "too_many_attempts")
        # Neither a guess nor the right password under a name cut at its NUL.
        for suffix in ("\u00001", "\u00002", "\u0000zz"):
            self.check_error(self.login("demo" + suffix), 400, "bad_request")
            self.check_error(self.login("demo" + suffix, "demo-password"), 400, "bad_request")
        self.check_error(self.login("demo", "demo-password"), 429, "too_many_attempts")

    def test_unknown_names_are_slowed_down_too(self):
        for _ in range(3):
            self.check_error(self.login("nobody-here"), 401, "wrong_credentials")
        answer = self.login("nobody-here")
        self.check_error(answer, 429, "too_many_attempts")
        self.assertGreaterEqual(int(answer.headers["Retry-After"]), 1)

    def burst(self, user, password, count=12):
        """The statuses of `count` registrations sent at once, each on its own
        connection."""
        statuses = []
        lock = threading.Lock()
        start = threading.Barrier(count)

        def register():
            connection = self.server.connection()
            connection.connect()
            start.wait()
            answer = self.server.request("POST", "/api/v1/machines", {"user": user, "password": password},
                                         connection=connection)
            connection.close()
            with lock:
                statuses.append(answer.status)

        threads = [threading.Thread(target=register) for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return sorted(statuses)

    def test_a_burst_of_parallel_guesses_gets_exactly_three_checked(self):
        for user in ("other", "fresh-name"):
            with self.subTest(user=user):
                self.assertEqual(self.burst(user, WRONG), [401] * 3 + [429] * 9)
                checked = self.server.log_text().count(f'failed login for the user "{user}"')
                self.assertEqual(checked, 3)

    def test_a_burst_of_parallel_registrations_of_one_user_all_go_ahead(self):
        # A fleet provisioned at once with one account: the logins queue for
        # each other's verdicts instead of being refused as failed ones.
        self.assertEqual(self.burst("demo", "demo-password"), [201] * 12)
        self.assertNotIn('failed login for the user "demo"', self.server.log_text())

    def test_another_organizations_pool_is_not_found(self):
        demo = self.server.register()
        other = self.server.register(user="other", password="other-password")
        answer = self.server.request("POST", "/api/v1/pools/5001/attach", token=demo["token"])
        self.check_error(answer, 404, "not_found")
        answer = self.server.request("POST", "/api/v1/pools/5001/attach", token=other["token"])
        self.assertEqual(answer.status, 201, answer)
        pools = self.server.request("GET", "/api/v1/pools", token=demo["token"]).json["pools"]
        self.assertNotIn("5001", [pool["id"] for pool in pools])

    def test_a_password_over_the_body_limit_is_not_hashed(self):
        body = json.dumps({"user": "demo", "password": "x" * (7 << 20)}).encode()
        head = (f"POST /api/v1/machines HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        with socket.create_connection((self.server.host, self.server.port), timeout=TIMEOUT) as peer:
            try:
                peer.sendall(head + body)
            except OSError:
                pass  # the server answers and closes before the body ends
            answer = b""
            try:
                while not answer.endswith(b"}\n"):
                    chunk = peer.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                pass
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        self.assertNotIn('failed login for the user "demo"', self.server.log_text())
        # Not counted as an attempt either.
        self.assertEqual(self.login("demo", "demo-password").status, 201)

    def test_bytes_that_are_not_utf8_are_refused_not_an_internal_failure(self):
        body = b'{"user": "demo\xff", "password": "x"}'
        cases = [(b"GET /api/v1/\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
                 (b"POST /api/v1/machines HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body, 400)]
        for raw, status in cases:
            with self.subTest(raw=raw[:30]):
                with socket.create_connection((self.server.host, self.server.port), timeout=TIMEOUT) as peer:
                    peer.sendall(raw)
                    answer = b""
                    while chunk := peer.recv(65536):
                        answer += chunk
                head, _, document = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(f"HTTP/1.1 {status} ".encode()), answer[:300])
                self.assertIsInstance(json.loads(document)["error"]["message"], str)

    def test_metrics_are_closed_without_a_token_file(self):
        self.server.register()
        for token in (None, "anything"):
            with self.subTest(token=token):
                self.check_error(self.server.request("GET", "/metrics", token=token), 404, "not_found")


class MetricsTest(ServerCase, unittest.TestCase):
    """A server with a metrics token (the store does not matter here)."""

    def setUp(self):
        token_file = temporary_folder() / "metrics.token"
        self.metrics_token = "metrics-" + os.urandom(8).hex()
        token_file.write_text(self.metrics_token + "\n")
        self.extra_args = ("--metrics-token-file", str(token_file))
        super().setUp()

    def test_metrics_need_the_named_token(self):
        for token, status in [(None, 401), ("wrong", 401), (self.metrics_token + "x", 401),
                              (self.metrics_token, 200)]:
            with self.subTest(token=token):
                self.assertEqual(self.server.request("GET", "/metrics", token=token).status, status)

    def series(self):
        text = self.server.request("GET", "/metrics", token=self.metrics_token).body.decode()
        return [line for line in text.splitlines() if line.startswith("kelmo_http_requests_total{")]

    def test_a_flood_of_made_up_paths_and_methods_keeps_the_series_bounded(self):
        rng = random.Random(20)
        methods = ["GET", "POST", "DELETE", "PUT", "BREW", "M" + "X" * 40, "PROPFIND"]
        connection = self.server.connection()
        for i in range(400):
            word = "".join(rng.choice("abcdefxyz") for _ in range(12))
            path = rng.choice([f"/api/v1/pools/{word}/attach", f"/{word}", f"/api/v1/{word}?q={i}",
                               "/api/v1/machines/self", f"/metrics/{word}"])
            method = rng.choice(methods)
            try:
                self.server.request(method, path, connection=connection)
            except (ConnectionError, OSError):
                connection.close()
                connection = self.server.connection()
        connection.close()
        series = self.series()
        routes = {re.search(r'route="([^"]*)"', line).group(1) for line in series}
        methods_seen = {re.search(r'method="([^"]*)"', line).group(1) for line in series}
        self.assertLessEqual(routes, {"(unknown)", "(refused)", "/api/v1/pools/{id}/attach",
                                      "/api/v1/machines/self", "/metrics"})
        self.assertLessEqual(methods_seen, {"GET", "POST", "DELETE", "PUT", "(other)"})
        self.assertLessEqual(len(series), 60)
        # An unauthenticated attach and a wrong method carry the template.
        self.assertTrue(any('route="/api/v1/pools/{id}/attach",method="POST",status="401"' in line
                            for line in series), series)
        self.assertTrue(any('route="/api/v1/pools/{id}/attach",method="GET",status="405"' in line
                            for line in series), series)


class SqliteRefusalTest(RefusalCases, unittest.TestCase):
    def test_requests_needing_the_database_answer_503_once_it_is_removed(self):
        machine = self.server.register()
        token = machine["token"]
        self.assertEqual(self.server.request("POST", "/api/v1/pools/4001/attach", token=token).status, 201)
        os.remove(self.server.database[len("sqlite://"):])
        requests = [
            ("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password"}, None),
            ("POST", "/api/v1/pools/4002/attach", None, token),
            ("POST", "/api/v1/activations/return", {"all": True}, token),
            ("GET", "/api/v1/activations", None, token),
            ("GET", "/api/v1/health", None, None),
            ("GET", "/api/v1/server-key", None, None),  # the keys live in the database
        ]
        for method, path, body, auth in requests:
            with self.subTest(path=path):
                answer = self.server.request(method, path, body, token=auth)
                self.check_error(answer, 503, "unavailable")
                self.assertEqual(answer.headers.get("Retry-After"), "5")
        self.assertNotIn("registered machine", self.server.log_text().split(machine["uuid"], 1)[1])


class PostgresRefusalTest(RefusalCases, unittest.TestCase):
    def new_database(self):
        return cluster().new_database()

    def key_file(self):
        return temporary_folder() / "server.key"


if __name__ == "__main__":
    unittest.main()
