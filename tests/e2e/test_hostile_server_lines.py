"""A hostile license server on 127.0.0.1 puts a line feed and a NUL into a
value that the tool quotes in its error: the error stays one line, and what
follows the NUL is kept (escaped), on the local service."""

import json
import tempfile
import time
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import e2e
from e2e import E2ETestCase

MAX_REQUESTS = 20  # the stand-in answers no more than this many
HOSTILE_ID = "12\n2024-01-01 kelmo-subscription: forged\u0000tail"
SHOWN = "12\\x0a2024-01-01 kelmo-subscription: forged\\x00tail"


NOW = int(time.time())
HEX = "ab" * 32
ANSWERS = {
    ("GET", "/api/v1/health"): {"name": "Hostile", "version": "1", "api_version": "1", "time": NOW, "uptime": 0,
                                "os_product": {"id": "1001", "name": "OS"}},
    ("POST", "/api/v1/machines"): {"uuid": "0b5b1f8e-4a3c-4d2e-9f1a-2b3c4d5e6f70", "organization": "Demo",
                                   "user": "demo", "registered": NOW, "token": HEX, "repository_secret": HEX},
    ("GET", "/api/v1/repositories"): {"repositories": [
        {"name": HOSTILE_ID, "url": "https://repo.example/os", "suite": "s", "components": ["main"]}]},
    ("GET", "/api/v1/activations"): {"activations": []},
    ("GET", "/api/v1/pools"): {"pools": []},
}


class HostileServer(BaseHTTPRequestHandler):
    """Answers the machine's requests; hostile_health puts the hostile value
    into the health check's product ID."""

    hostile_health = False

    def answer(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        document = json.loads(json.dumps(ANSWERS.get((method, self.path), {})))
        if self.hostile_health and self.path == "/api/v1/health":
            document["os_product"]["id"] = HOSTILE_ID
        body = json.dumps(document).encode()
        self.send_response(201 if method == "POST" else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802 (the handler's names are http.server's)
        self.answer("GET")

    def do_POST(self):  # noqa: N802
        self.answer("POST")

    def log_message(self, *args):
        pass


class HostileValuesInErrorLines(E2ETestCase):
    def setUp(self):
        handler = type("Handler", (HostileServer,), {"hostile_health": self._testMethodName.endswith("health")})
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.timeout = 0.2
        self.stopping = threading.Event()

        def serve():
            for _ in range(MAX_REQUESTS):
                if self.stopping.is_set():
                    break
                self.server.handle_request()

        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()
        self.addCleanup(self.stop)
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-hostile-")
        self.addCleanup(self._dir.cleanup)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.server.server_close()

    def machine(self):
        url = f"http://127.0.0.1:{self.server.server_address[1]}"
        env = {"KELMO_SUBSCRIPTION_ROOT": str(Path(self._dir.name) / "root")}
        self.assertEqual(e2e.run(["config", "-s", f"server.url={url}"], library="local", env=env).returncode, 0)
        return lambda *args: e2e.run(list(args), library="local", env=env)

    def assertOneWholeLine(self, output, quoted):
        self.assertIn(quoted, output)
        for line in output.splitlines():
            self.assertFalse(line.startswith("2024-01-01"), output)

    def test_a_message_line_of_health(self):
        run = self.machine()
        result = run("health")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stderr, "")
        self.assertOneWholeLine(result.stdout, 'os_product.id: expected a string of digits, not "' + SHOWN + '"')

    def test_an_error_line_on_standard_error(self):
        run = self.machine()
        registered = run("register", "-u", "demo", "-p", "demo-password")
        self.assertEqual(registered.returncode, 0, registered.stdout + registered.stderr)
        result = run("repos", "-l", "-a")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertOneWholeLine(result.stderr, 'repositories[0].name: "' + SHOWN + '" is not a repository name')

if __name__ == "__main__":
    unittest.main()
