"""Harness for tests that need a real kelmo-license-server: prepares its
database (SQLite in a temporary folder unless a URL is given), starts it on a
free loopback port, talks to it over HTTP(S), and always stops it."""

import atexit
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("KELMO_BUILD_DIR", HERE / ".." / ".." / "build")).resolve()
SERVER = BUILD_DIR / "kelmo-license-server"

# No wait of these tests lasts longer than this many seconds.
TIMEOUT = float(os.environ.get("KELMO_E2E_TIMEOUT", "10"))
# The schema version this build writes, as its source states it.
SCHEMA_VERSION = int(re.search(r"kSchemaVersion = (\d+);",
                               (HERE / ".." / ".." / "server" / "schema.h").read_text()).group(1))

_running = []


def _stop_all():
    for server in list(_running):
        server.kill()


atexit.register(_stop_all)


def temporary_folder(prefix: str = "kelmo-server-") -> Path:
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def server_environment(locale: Optional[dict] = None) -> dict:
    """The server's environment: the C locale, or instead the locale
    variables given (every other one of the caller left out)."""
    if locale is None:
        return dict(os.environ, LC_ALL="C", TZ="UTC")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("LC_") and key not in ("LANG", "LANGUAGE")}
    return {**env, **locale, "TZ": "UTC"}


def run_server_command(args, timeout: float = TIMEOUT, locale: Optional[dict] = None) -> subprocess.CompletedProcess:
    """One run of kelmo-license-server (init, a bad option, ...)."""
    return subprocess.run([str(SERVER), *args], capture_output=True, timeout=timeout,
                          env=server_environment(locale))


def make_tls_certificate(folder: Path, name: str = "tls", host: str = "127.0.0.1"):
    """A self-signed certificate for host (and localhost), made with openssl."""
    cert = folder / f"{name}.crt"
    key = folder / f"{name}.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", f"/CN={host}",
         "-addext", f"subjectAltName=IP:{host},DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=TIMEOUT)
    return cert, key


class Answer:
    """One HTTP answer: status, headers and the body, parsed when JSON."""

    def __init__(self, status: int, headers: dict, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:300]!r})"


class LicenseServer:
    """A kelmo-license-server process. With `database` None, a SQLite file
    in a fresh folder; `catalogue` a path, or None for the demo catalogue;
    `locale` the locale variables to run with instead of the C locale."""

    def __init__(self, database: Optional[str] = None, catalogue: Optional[Path] = None,
                 tls: bool = False, extra_args=(), key_file: Optional[Path] = None,
                 init: bool = True, listen: str = "127.0.0.1:0", locale: Optional[dict] = None):
        self.folder = temporary_folder()
        self.database = database or f"sqlite://{self.folder}/licenses.db"
        self.key_file = key_file
        self.tls_files = make_tls_certificate(self.folder) if tls else None
        self.extra_args = list(extra_args)
        self.listen = listen
        self.locale = locale
        self.process = None
        self.url = None
        self.log_path = self.folder / "server.log"
        if init:
            result = run_server_command(["init", "--database", self.database, *self._key_args(),
                                         *(["--catalogue", str(catalogue)] if catalogue else [])],
                                        locale=locale)
            if result.returncode != 0:
                raise RuntimeError(f"init failed: {result.stderr.decode()}")

    def _key_args(self):
        return ["--key-file", str(self.key_file)] if self.key_file else []

    def start(self) -> "LicenseServer":
        args = [str(SERVER), "serve", "--database", self.database, "--listen", self.listen,
                *self._key_args(), *self.extra_args]
        if self.tls_files:
            args += ["--tls-cert", str(self.tls_files[0]), "--tls-key", str(self.tls_files[1])]
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log,
                                        env=server_environment(self.locale))
        _running.append(self)
        deadline = time.monotonic() + TIMEOUT
        line = b""
        os.set_blocking(self.process.stdout.fileno(), False)
        while not line.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.kill()
                raise RuntimeError(f"the server did not start: {self.log_text()}")
            chunk = self.process.stdout.read(256)
            if chunk:
                line += chunk
            else:
                time.sleep(0.01)
        self.url = line.decode().strip()
        self.host, port = self.url.split("://")[1].rsplit(":", 1)
        self.host = self.host.strip("[]")
        self.port = int(port)
        return self

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def connection(self, timeout: float = TIMEOUT, ca_file: Optional[Path] = None):
        if self.url.startswith("https://"):
            context = ssl.create_default_context(cafile=str(ca_file or self.tls_files[0]))
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=context)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method: str, path: str, body=None, token: Optional[str] = None,
                headers: Optional[dict] = None, connection=None) -> Answer:
        """One request; a dict or list body is sent as JSON."""
        own = connection is None
        connection = connection or self.connection()
        try:
            sent = dict(headers or {})
            if token is not None:
                sent["Authorization"] = f"Bearer {token}"
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            if body is not None and "Content-Type" not in sent:
                sent["Content-Type"] = "application/json"
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return Answer(response.status, dict(response.getheaders()), response.read())
        finally:
            if own:
                connection.close()

    def register(self, user="demo", password="demo-password", **fields) -> dict:
        answer = self.request("POST", "/api/v1/machines", {"user": user, "password": password, **fields})
        if answer.status != 201:
            raise AssertionError(f"registration failed: {answer}")
        return answer.json

    def stop(self, sig=signal.SIGTERM) -> int:
        """Stops the server with the signal; its exit status."""
        if self.process is None:
            return 0
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait(timeout=TIMEOUT)
        self._closed()
        return status

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        self._closed()

    def _closed(self):
        if self in _running:
            _running.remove(self)
        if self.process is not None and self.process.stdout:
            self.process.stdout.close()
        if getattr(self, "log", None):
            self.log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill() if exc[0] else self.stop()
        return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


DAY = 24 * 3600


def fleet_catalogue(now: Optional[int] = None, quantity: int = 10, users=None) -> dict:
    """A catalogue of two organizations: pool 5001 belongs to "Other", the
    rest are offered to everyone; pool 4002 holds two products."""
    now = now or int(time.time())
    start, end = now - 30 * DAY, now + 365 * DAY

    def product(pid, name, q, consumed=0, s=start, e=end):
        return {"id": pid, "name": name, "quantity": q, "consumed": consumed, "support_id": f"KS-{pid}",
                "grade": "base", "version": "1.0", "start": s, "end": e}

    return {
        "format": 1,
        "server": {"name": "Fleet test server", "version": "2.0.0", "api_version": "1", "started": now},
        "users": users or [
            {"name": "demo", "password": "demo-password", "organization": "Demo"},
            {"name": "other", "password": "other-password", "organization": "Other"},
        ],
        "os_product": {"id": "1001", "name": "Kelmo OS"},
        "pools": [
            {"id": "4001", "name": "OS", "products": [product("1001", "Kelmo OS", quantity, 3)]},
            {"id": "4002", "name": "Database", "products": [product("2001", "DB Server", 5, 1),
                                                           product("2002", "DB Tools", 2, 1)]},
            {"id": "4004", "name": "Ended", "products": [product("3001", "Office", 20, 0, start - 400 * DAY,
                                                                 now - 35 * DAY)]},
            {"id": "5001", "name": "Other's", "organization": "Other",
             "products": [product("5101", "Other product", 4)]},
        ],
        "repositories": [
            {"name": "kelmo-os-main", "url": "https://repo.kelmo.example/os", "suite": "kelmo3",
             "components": ["main", "contrib"], "options": {"Architectures": ["amd64", "arm64"]},
             "key": REPOSITORY_KEY, "credentials": True},
            {"name": "kelmo-database", "url": "https://repo.kelmo.example/database", "suite": "kelmo3",
             "components": ["main"]},
        ],
    }


# Framed as APT expects; the server stores and answers it, never reads it.
REPOSITORY_KEY = ("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEax2KJBYJKwYBBAHaRw8BAQdAPUfOmEMlq3oT\n"
                  "=wS5a\n-----END PGP PUBLIC KEY BLOCK-----\n")


def write_catalogue(folder: Path, catalogue: dict, name: str = "catalogue.json") -> Path:
    path = folder / name
    path.write_text(json.dumps(catalogue, indent=2))
    return path


def verify_signature(pem: str, text: str, signature_b64: str) -> bool:
    """Checks an Ed25519 signature with the openssl command, as a mirror would."""
    import base64
    folder = temporary_folder("kelmo-verify-")
    (folder / "key.pem").write_text(pem)
    (folder / "text").write_bytes(text.encode())
    (folder / "sig").write_bytes(base64.b64decode(signature_b64))
    result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(folder / "key.pem"),
                             "-rawin", "-in", str(folder / "text"), "-sigfile", str(folder / "sig")],
                            capture_output=True, timeout=TIMEOUT)
    shutil.rmtree(folder, ignore_errors=True)
    return result.returncode == 0


def consumed_counts(server: LicenseServer, token: str) -> dict:
    """(pool, product) -> consumed, as the machine's organization sees them."""
    answer = server.request("GET", "/api/v1/pools", token=token)
    assert answer.status == 200, answer
    return {(p["id"], q["id"]): q["consumed"] for p in answer.json["pools"] for q in p["products"]}
