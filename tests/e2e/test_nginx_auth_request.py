"""README's nginx snippet for a mirror, run as written by Debian's nginx on
127.0.0.1 against a real kelmo-license-server with TLS: the repository
check decides each request, and nginx trusts the license server only through
the CA it was given."""
import base64
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

ROOT = Path(__file__).resolve().parent.parent.parent
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TIMEOUT = float(os.environ.get("KELMO_E2E_TIMEOUT", "10"))


def readme_snippet() -> str:
    text = (ROOT / "README.md").read_text()
    match = re.search(r"```nginx\n(.*?)```", text, re.S)
    assert match, "README has no nginx snippet"
    return match.group(1)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx in the foreground with everything in one folder."""

    def __init__(self, folder: Path, locations: str):
        self.folder = folder
        self.port = free_port()
        (folder / "logs").mkdir()
        self.conf = folder / "nginx.conf"
        self.conf.write_text(f"""
daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {folder}/logs/access.log;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {folder}/www;
{locations}
    }}
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", str(folder), "-c", str(self.conf)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    errors = self.process.stderr.read().decode() if self.process.poll() is not None else ""
                    self.stop()
                    raise RuntimeError(f"nginx did not start: {errors}")
                time.sleep(0.05)

    def get(self, path: str, authorization=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            connection.request("GET", path, headers={"Authorization": authorization} if authorization else {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def error_log(self) -> str:
        path = self.folder / "logs" / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=TIMEOUT)
        self.process.stderr.close()


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
@unittest.skipUnless(os.path.exists(NGINX), "Debian's nginx is not installed (scripts/setup installs nginx-core)")
class NginxAuthRequest(unittest.TestCase):
    def setUp(self):
        self.server = LicenseServer(tls=True)
        self.server.start()
        self.addCleanup(self.server.stop)
        machine = self.server.register()
        answer = self.server.request("POST", "/api/v1/pools/4001/attach", token=machine["token"])
        self.assertEqual(answer.status, 201, answer)
        pair = f"{machine['uuid']}:{machine['repository_secret']}".encode()
        self.credentials = "Basic " + base64.b64encode(pair).decode()
        self.folder = Path(tempfile.mkdtemp(prefix="kelmo-nginx-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.stranger_ca, _ = license_server.make_tls_certificate(self.folder, name="stranger")

    def nginx(self, trusted: Path, verify: bool = True) -> Nginx:
        snippet = readme_snippet()
        snippet = snippet.replace("https://licenses.example.org", f"https://localhost:{self.server.port}")
        snippet = snippet.replace("/etc/nginx/kelmo-license-server-ca.pem", str(trusted))
        if not verify:
            snippet = snippet.replace("proxy_ssl_verify on;", "proxy_ssl_verify off;")
        folder = Path(tempfile.mkdtemp(dir=self.folder))
        (folder / "www" / "os").mkdir(parents=True)
        (folder / "www" / "os" / "Release").write_text("the mirror's file\n")
        server = Nginx(folder, snippet)
        self.addCleanup(server.stop)
        return server

    def test_the_snippet_checks_credentials_through_a_verified_server(self):
        self.assertIn("proxy_ssl_verify on;", readme_snippet())
        mirror = self.nginx(self.server.tls_files[0])
        cases = [
            ("the machine's credentials", self.credentials, 200),
            ("no credentials", None, 401),
            ("a wrong secret", "Basic " + base64.b64encode(b"x:" + b"0" * 64).decode(), 401),
        ]
        for what, authorization, status in cases:
            with self.subTest(what):
                got, body = mirror.get("/os/Release", authorization)
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertEqual(body, b"the mirror's file\n")

    def test_a_server_whose_certificate_the_ca_did_not_issue_grants_nothing(self):
        mirror = self.nginx(self.stranger_ca)
        status, _ = mirror.get("/os/Release", self.credentials)
        self.assertNotEqual(status, 200)
        self.assertIn("certificate verify", mirror.error_log())
        # What the snippet guards against: without verification the same
        # stranger's trust anchor would let the request through.
        careless = self.nginx(self.stranger_ca, verify=False)
        self.assertEqual(careless.get("/os/Release", self.credentials)[0], 200)


if __name__ == "__main__":
    unittest.main()
