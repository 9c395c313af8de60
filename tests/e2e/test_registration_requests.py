"""What a registration at a network server costs the machine: the requests it
makes (seen through a recording proxy on 127.0.0.1 in front of a real
kelmo-license-server) and the files it leaves in a fresh state root; and that
a server from before the registration answer carried the signing key, the
operating-system product, a key's activations and the repository access
certificate still registers machines."""

import http.client
import json
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import e2e
from e2e import E2ETestCase

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

# What an older server's registration answer lacks.
NEWER_FIELDS = ("server_key", "os_product", "activations", "repository_certificate")


class RecordingProxy:
    """Forwards every request to the server and records (method, path); as an
    "old" server it drops NEWER_FIELDS from the registration's answer."""

    def __init__(self, server, old: bool):
        self.requests = []
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                proxy.requests.append((self.command, self.path))
                headers = {k: v for k, v in self.headers.items() if k.lower() in ("authorization", "content-type")}
                connection = http.client.HTTPConnection(server.host, server.port, timeout=e2e.TIMEOUT)
                try:
                    connection.request(self.command, self.path, body=body, headers=headers)
                    answer = connection.getresponse()
                    status, data = answer.status, answer.read()
                finally:
                    connection.close()
                if old and self.command == "POST" and self.path == "/api/v1/machines" and status == 201:
                    document = json.loads(data)
                    for field in NEWER_FIELDS:
                        document.pop(field, None)
                    data = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = forward  # noqa: N815 (http.server's names)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=e2e.TIMEOUT)


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class RegistrationRequests(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = LicenseServer()
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)
        result = license_server.run_server_command(
            ["keys", "add", "--database", cls.server.database, "--organization", "Demo", "--name", "rack-7",
             "--pool", "4001", "--json"])
        assert result.returncode == 0, result.stderr
        cls.secret = json.loads(result.stdout)["secret"]
        cls.key = cls.server.request("GET", "/api/v1/server-key").json

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-requests-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)

    def register(self, name: str, old: bool, by_key: bool):
        """Registers a fresh root through a proxy: (root, requests, result)."""
        proxy = RecordingProxy(self.server, old)
        self.addCleanup(proxy.stop)
        root = self.dir / name
        if by_key:
            args, stdin = ["register", "-s", proxy.url, "-o", "Demo", "-u", "rack-7"], self.secret + "\n"
        else:
            args, stdin = ["register", "-s", proxy.url, "-u", "demo", "-p", "demo-password"], ""
        result = e2e.run(args, stdin=stdin.encode(), library="local", env={"KELMO_SUBSCRIPTION_ROOT": str(root)})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return root, proxy.requests, result

    def test_a_fresh_machine_asks_only_for_what_it_keeps(self):
        cases = [
            # (by key, as an old server, the requests)
            (False, False, [("POST", "/api/v1/machines")]),
            (True, False, [("POST", "/api/v1/machines")]),
            (False, True, [("POST", "/api/v1/machines"), ("GET", "/api/v1/health"),
                           ("POST", "/api/v1/repository-certificate")]),
            (True, True, [("POST", "/api/v1/machines"), ("GET", "/api/v1/health"), ("GET", "/api/v1/activations"),
                          ("POST", "/api/v1/repository-certificate")]),
        ]
        states = {}
        for by_key, old, requests in cases:
            with self.subTest(by_key=by_key, old=old):
                root, made, _ = self.register(f"{'key' if by_key else 'user'}-{'old' if old else 'new'}", old, by_key)
                self.assertEqual(made, requests)
                # No offline catalogue, no key pair of its own: only the server's.
                self.assertEqual(sorted(p.name for p in root.iterdir() if p.name.startswith("catalogue")), [])
                self.assertEqual((root / "server-key.pub").read_text().strip(), self.key["public_key"])
                self.assertCertificateSigned(root)
                state = json.loads((root / "state.json").read_text())
                held = state.pop("activations")
                self.assertEqual(sorted({a["pool_id"] for a in held}), ["4001"] if by_key else [])
                # The server signed each activation it handed over with the key kept.
                for activation in held:
                    self.assertTrue(license_server.verify_signature(
                        self.key["public_key_pem"], activation["certificate"], activation["signature"]))
                state.pop("registration")
                states[(by_key, old)] = state
        # What the machine keeps of the server (its product rules) does not
        # depend on where it came from.
        self.assertEqual(states[(False, False)], states[(False, True)])
        self.assertEqual(states[(True, False)], states[(True, True)])

    def assertCertificateSigned(self, root):
        """The stored repository access certificate is the server's, signed with its key."""
        text = (root / "repository-access.cert").read_text()
        certificate, signature = text.rsplit("signature: ", 1)
        self.assertTrue(certificate.startswith("kelmo-repository-access 1\n"), text)
        self.assertTrue(license_server.verify_signature(self.key["public_key_pem"], certificate, signature.strip()))

    def test_the_certificate_comes_with_the_registration_and_is_renewed_on_request(self):
        proxy = RecordingProxy(self.server, old=False)
        self.addCleanup(proxy.stop)
        env = {"KELMO_SUBSCRIPTION_ROOT": str(self.dir / "renewing")}
        result = e2e.run(["-j", "register", "-s", proxy.url, "-u", "demo", "-p", "demo-password"], library="local",
                         env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        (document,) = [json.loads(line) for line in result.stdout.splitlines() if line]
        self.assertEqual(document["ReposStatus"]["errorCode"], 0)
        root = self.dir / "renewing"
        self.assertEqual(document["ReposStatus"]["parameters"]["certificate"], str(root / "repository-access.cert"))
        first = (root / "repository-access.cert").read_text()
        self.assertEqual(proxy.requests, [("POST", "/api/v1/machines")])
        # A later run asks the server for a new one.
        renewed = e2e.run(["repos", "-u"], library="local", env=env)
        self.assertEqual(renewed.returncode, 0, renewed.stdout + renewed.stderr)
        self.assertEqual(proxy.requests[1:], [("POST", "/api/v1/repository-certificate")])
        self.assertCertificateSigned(root)
        self.assertEqual(first.splitlines()[:2], (root / "repository-access.cert").read_text().splitlines()[:2])

    def test_the_registration_answer_carries_the_server_key_document(self):
        answer = self.server.register()
        self.assertEqual(answer["server_key"], self.key)
        health = self.server.request("GET", "/api/v1/health").json
        self.assertEqual(answer["os_product"], health["os_product"])

    def test_a_registered_machine_attaches_and_checks_what_it_gets(self):
        root, _, _ = self.register("attacher", False, False)
        env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}
        attach = e2e.run(["attach", "-p", "4001"], library="local", env=env)
        self.assertEqual(attach.returncode, 0, attach.stdout + attach.stderr)
        # status checks each certificate against the key the registration kept.
        status = e2e.run(["-j", "status"], library="local", env=env)
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        self.assertFalse(any(p.name.startswith("catalogue") for p in root.iterdir()))


if __name__ == "__main__":
    unittest.main()
