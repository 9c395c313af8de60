"""A license server that fails in each way a network can: the tool, on the
local service, ends within server.timeout with a failure that names the
server and the cause, and nothing on the machine changes. The servers are
small Python ones on 127.0.0.1, each stopped by the test."""

import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

TIMEOUT_SECONDS = 2


class FaultServer:
    """Accepts connections on 127.0.0.1 for at most a few seconds and runs
    behaviour(connection) on each; stop() ends it."""

    def __init__(self, behaviour, connections=3):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.behaviour = behaviour
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(connections,), daemon=True)
        self.thread.start()

    def _serve(self, connections):
        deadline = time.monotonic() + TIMEOUT_SECONDS + 8
        served = 0
        while not self.stopping.is_set() and served < connections and time.monotonic() < deadline:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            served += 1
            with connection:
                connection.settimeout(TIMEOUT_SECONDS + 2)
                try:
                    connection.recv(65536)
                    self.behaviour(connection, self.stopping)
                except OSError:
                    pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=TIMEOUT_SECONDS + 10)
        self.listener.close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


def never_answers(connection, stopping):
    stopping.wait(TIMEOUT_SECONDS + 1)


def resets(connection, stopping):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na")
    # A zero linger makes the close a reset.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


def garbage(connection, stopping):
    connection.sendall(bytes(range(1, 32)) * 10 + b"\r\n\r\n")


def not_json(connection, stopping):
    body = b"<html><body>Welcome to the captive portal</body></html>"
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                       b"Connection: close\r\n\r\n" % len(body) + body)


def huge(connection, stopping):
    # 100 MB announced and sent until the client hangs up.
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 100000000\r\n\r\n")
    chunk = b"x" * 65536
    for _ in range(100_000_000 // len(chunk)):
        if stopping.is_set():
            return
        connection.sendall(chunk)


def huge_without_length(connection, stopping):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
    chunk = b" " * 65536
    for _ in range(100_000_000 // len(chunk)):
        if stopping.is_set():
            return
        connection.sendall(chunk)


def slow_drip(connection, stopping):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
    for _ in range(50):
        if stopping.wait(0.2):
            return
        connection.sendall(b" ")


class NetworkFaults(E2ETestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-faults-")
        self.root = Path(self._dir.name) / "root"
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(self.root)}
        result = e2e.run(["config", "-s", f"server.timeout={TIMEOUT_SECONDS}"], library="local", env=self.env)
        self.assertRun(result, status=0)

    def tearDown(self):
        self._dir.cleanup()

    def snapshot(self):
        return {path.name: path.read_bytes() for path in self.root.iterdir() if path.is_file()
                and path.name not in ("service.log", "service.log.1", ".lock")}

    def test_each_fault_ends_in_time_with_a_clear_failure_and_no_change(self):
        cases = [
            ("never answers", never_answers, f"no whole answer within {TIMEOUT_SECONDS} seconds "
                                             "(the setting server.timeout)"),
            ("reset in the middle of the answer", resets, "Connection reset by peer"),
            ("garbage", garbage, "its answer is not HTTP"),
            ("100 MB with its length", huge, "its answer is larger than 8 MiB"),
            ("100 MB without a length", huge_without_length, "its answer is larger than 8 MiB"),
            ("slow drip", slow_drip, f"no whole answer within {TIMEOUT_SECONDS} seconds "
                                     "(the setting server.timeout)"),
        ]

        def check(case):
            server = FaultServer(case[1])
            try:
                self.expect_failure(server.url, f"Cannot reach the license server {server.url}: {case[2]}")
            finally:
                server.stop()

        self.check_cases(cases, check)

    def test_server_down_is_connection_refused(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        url = f"http://127.0.0.1:{port}"
        self.expect_failure(url, f"Cannot reach the license server {url}: Connection refused")

    def test_a_page_that_is_not_json(self):
        server = FaultServer(not_json)
        try:
            unreadable = ("with a document that cannot be read: line 1, column 1: syntax error while parsing "
                          "value - invalid literal; last read: '<'")
            # A registration asks nothing before it registers; `health` asks the health check.
            self.expect_failure(server.url, f"The license server {server.url} answered the registration {unreadable}",
                                health_message=f"The license server {server.url} answered the health check "
                                               f"{unreadable}")
        finally:
            server.stop()

    def expect_failure(self, url, message, health_message=None):
        before = self.snapshot()
        started = time.monotonic()
        result = e2e.run(["register", "-u", "demo", "-p", "demo-password", "-s", url], library="local",
                         env=self.env)
        took = time.monotonic() - started
        self.assertRun(result, status=1, stdout=f"Message: {message}\nRegistration status: Unknown\n", stderr="")
        self.assertLess(took, TIMEOUT_SECONDS + 1.5)
        self.assertEqual(self.snapshot(), before)
        health = e2e.run(["config", "-s", f"server.url={url}"], library="local", env=self.env)
        self.assertRun(health, status=0)
        health = e2e.run(["health"], library="local", env=self.env)
        self.assertEqual(health.returncode, 1, health.stdout + health.stderr)
        self.assertIn(health_message or message, health.stdout + health.stderr)
        e2e.run(["config", "-s", "server.url="], library="local", env=self.env)


if __name__ == "__main__":
    unittest.main()
