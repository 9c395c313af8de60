"""How the tool on the local service reaches a real kelmo-license-server on
127.0.0.1: a proxy (a stand-in on 127.0.0.2 that records what reaches it)
carries https only, as a tunnel it cannot read, never a plain http exchange
with the password and the token; and a certificate for another host name is
refused even when its issuer is trusted."""

import json
import select
import socket
import tempfile
import threading
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

PASSWORD = "demo-password"
MAX_CONNECTIONS = 50  # the stand-in proxy stops accepting after this many
IDLE_SECONDS = 5      # and closes a tunnel idle this long
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")


class RecordingProxy:
    """A proxy on 127.0.0.2 that keeps every byte a client sent it. CONNECT
    to 127.0.0.1 is tunnelled; any other request is answered 502 (it never
    forwards a plain request, so a leak shows here, not at the server)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.2", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.url = f"http://127.0.0.2:{self.listener.getsockname()[1]}"
        self.received = []  # the bytes of each connection, client to proxy
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()

    def connections(self) -> int:
        with self.lock:
            return len(self.received)

    def data(self, since: int = 0) -> bytes:
        """The bytes of the connections from the since-th on. Counted by
        connection, not by byte: an earlier tunnel's last record (its TLS
        close) can still arrive after a later run has started."""
        with self.lock:
            return b"".join(bytes(chunk) for chunk in self.received[since:])

    def serve(self):
        handlers = []
        while not self.stopping.is_set() and len(handlers) < MAX_CONNECTIONS:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            record = bytearray()
            with self.lock:
                self.received.append(record)
            handler = threading.Thread(target=self.handle, args=(client, record), daemon=True)
            handler.start()
            handlers.append(handler)
        for handler in handlers:
            handler.join(timeout=IDLE_SECONDS + 1)

    def handle(self, client, record):
        with client:
            client.settimeout(IDLE_SECONDS)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = client.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            finally:
                record.extend(head)
            first = head.split(b"\r\n", 1)[0].split()
            if len(first) < 2 or first[0] != b"CONNECT" or not first[1].startswith(b"127.0.0.1:"):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            port = int(first[1].split(b":")[1])
            with socket.create_connection(("127.0.0.1", port), timeout=IDLE_SECONDS) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.relay(client, upstream, record)

    def relay(self, client, upstream, record):
        while not self.stopping.is_set():
            ready, _, _ = select.select([client, upstream], [], [], IDLE_SECONDS)
            if not ready:
                return
            for source in ready:
                chunk = source.recv(65536)
                if not chunk:
                    return
                if source is client:
                    record.extend(chunk)
                (upstream if source is client else client).sendall(chunk)


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class ClientTransport(E2ETestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-transport-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        self.catalogue = license_server.write_catalogue(self.dir, license_server.fleet_catalogue())
        self.proxy = RecordingProxy()
        self.addCleanup(self.proxy.stop)

    def server(self, tls=False, host="127.0.0.1"):
        server = LicenseServer(catalogue=self.catalogue)
        if tls:
            server.tls_files = license_server.make_tls_certificate(server.folder, "server", host=host)
        server.start()
        self.addCleanup(server.stop)
        return server

    def machine(self, name, env=None, settings=()):
        root = self.dir / name
        # Only the proxy variables of the case, whatever the test runs under.
        environment = {name: None for name in PROXY_VARIABLES}
        environment.update({"KELMO_SUBSCRIPTION_ROOT": str(root), **(env or {})})

        def run(*args):
            return e2e.run(list(args), library="local", env=environment)

        for setting in settings:
            result = run("config", "-s", setting)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return root, run

    def test_plain_http_never_goes_through_a_proxy(self):
        server = self.server()
        ways = [
            ("http_proxy", {"http_proxy": self.proxy.url}, []),
            ("ALL_PROXY", {"ALL_PROXY": self.proxy.url, "all_proxy": self.proxy.url}, []),
            ("server.proxy", {}, [f"server.proxy={self.proxy.url}"]),
        ]
        for name, env, settings in ways:
            with self.subTest(name):
                root, run = self.machine(name, env, settings)
                result = run("register", "-s", server.url, "-u", "demo", "-p", PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(run("attach", "-p", "4001").returncode, 0)
                self.assertEqual(run("unregister").returncode, 0)
        self.assertEqual(self.proxy.data(), b"")

    def test_https_goes_through_the_proxy_as_a_tunnel_it_cannot_read(self):
        server = self.server(tls=True)
        ca = f"server.ca_file={server.tls_files[0]}"
        ways = [
            ("https_proxy", {"https_proxy": self.proxy.url}, [ca]),
            ("server.proxy", {}, [ca, f"server.proxy={self.proxy.url}"]),
        ]
        for name, env, settings in ways:
            with self.subTest(name):
                before = self.proxy.connections()
                root, run = self.machine(name, env, settings)
                result = run("register", "-s", server.url, "-u", "demo", "-p", PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                token = (root / "server-token").read_text().strip()
                seen = self.proxy.data(since=before)
                self.assertTrue(seen.startswith(f"CONNECT 127.0.0.1:{server.port} ".encode()), seen[:200])
                for secret in (PASSWORD, token):
                    self.assertNotIn(secret.encode(), seen)

    def test_no_proxy_names_the_server_and_the_proxy_sees_nothing(self):
        server = self.server(tls=True)
        ca = f"server.ca_file={server.tls_files[0]}"
        for name, no_proxy in (("address", "127.0.0.1"), ("block", "127.0.0.0/8"), ("any", "*")):
            with self.subTest(name):
                before = self.proxy.connections()
                root, run = self.machine(f"no-proxy-{name}", {"https_proxy": self.proxy.url, "no_proxy": no_proxy},
                                         [ca])
                result = run("register", "-s", server.url, "-u", "demo", "-p", PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.proxy.connections(), before)

    def test_only_https_maps_the_tls_library(self):
        # The loader's own record of each run says what it mapped.
        for tls in (False, True):
            with self.subTest("https" if tls else "http"):
                server = self.server(tls=tls)
                settings = [f"server.ca_file={server.tls_files[0]}"] if tls else []
                record = self.dir / f"ld-{tls}" / "ld"
                record.parent.mkdir()
                root, run = self.machine(f"libraries-{tls}", {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(record)},
                                         settings)
                result = run("register", "-s", server.url, "-u", "demo", "-p", PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                mapped = "".join(path.read_text() for path in record.parent.glob("ld.*"))
                self.assertIn("file=", mapped, "the loader kept no record")
                self.assertEqual("file=libssl.so" in mapped, tls)
                self.assertNotIn("file=libcurl", mapped)

    def test_a_certificate_for_another_host_name_is_refused(self):
        # The certificate names 127.0.0.2 and localhost; its issuer (itself)
        # is trusted through server.ca_file, so only the name is wrong.
        server = self.server(tls=True, host="127.0.0.2")
        root, run = self.machine("other-name", settings=[f"server.ca_file={server.tls_files[0]}"])
        result = run("register", "-s", server.url, "-u", "demo", "-p", PASSWORD)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"Cannot reach the license server {server.url}: its certificate cannot be verified",
                      result.stdout)
        self.assertFalse((root / "server-token").exists())
        self.assertIsNone(json.loads((root / "state.json").read_text())["registration"])


if __name__ == "__main__":
    unittest.main()
