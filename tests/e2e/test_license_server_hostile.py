"""Hostile requests against kelmo-license-server, as a table: malformed and
truncated JSON, wrong types, deep nesting, 10 MB bodies (sized and chunked),
long headers, bad tokens, another organization's pool, garbage instead of
HTTP, and slow clients. Each gets its 4xx with a JSON error document or is
cut off, and the server still answers health afterwards."""

import json
import socket
import time
import unittest

from license_server import TIMEOUT, LicenseServer, fleet_catalogue, temporary_folder, write_catalogue

MB = 1024 * 1024
CUT = "cut off"  # the server closed or reset the connection without an answer


def read_answer(sock, deadline):
    """(status, body) of the first answer, or CUT when the connection ends first."""
    data = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            headers = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:] if b": " in line)
            length = int(headers.get(b"Content-Length", b"0"))
            if len(body) >= length:
                return int(head.split(b" ")[1]), body[:length]
    if not data:
        return CUT, b""
    raise AssertionError(f"a partial answer: {data[:200]!r}")


def exchange(server, raw: bytes, pace: float = 0.0, timeout: float = TIMEOUT):
    """Sends raw bytes (one byte per `pace` seconds when pace is set); the
    answer, and the seconds it took."""
    started = time.monotonic()
    deadline = started + timeout
    with socket.create_connection((server.host, server.port), timeout=timeout) as sock:
        try:
            if pace:
                for byte in raw:
                    sock.sendall(bytes([byte]))
                    time.sleep(pace)
                    if time.monotonic() > deadline:
                        break
            else:
                sock.sendall(raw)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass  # the server stopped reading: its answer may still be there
        return read_answer(sock, deadline), time.monotonic() - started


def post(path: str, body: bytes, token: str = "", extra: bytes = b"") -> bytes:
    auth = f"Authorization: Bearer {token}\r\n".encode() if token else b""
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n").encode() + auth + extra + b"\r\n" + body


def get(path: str, token: str = "", extra: bytes = b"") -> bytes:
    auth = f"Authorization: Bearer {token}\r\n".encode() if token else b""
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode() + auth + extra + b"\r\n"


def chunked(path: str, total: int) -> bytes:
    chunk = b"[" * 65536
    count = total // len(chunk)
    body = (f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n") * count + b"0\r\n\r\n"
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode() + body


class HostileTest(unittest.TestCase):
    def test_hostile_table_then_health(self):
        catalogue = write_catalogue(temporary_folder(), fleet_catalogue())
        server = LicenseServer(catalogue=catalogue, extra_args=["--request-timeout", "2"]).start()
        self.addCleanup(server.kill)
        token = server.register()["token"]
        register = "/api/v1/machines"
        cases = [
            ("malformed JSON", post(register, b'{"user": demo}'), 400),
            ("truncated JSON", post(register, b'{"user": "demo", "passw'), 400),
            ("JSON array", post(register, b'["demo"]'), 400),
            ("wrong types", post(register, b'{"user": ["demo"], "password": {"a": 1}}'), 400),
            ("invalid UTF-8", post(register, b'{"user": "\xff\xfe", "password": "x"}'), 400),
            ("nested 100000 deep", post(register, b"[" * 100000 + b"]" * 100000), 400),
            ("nested in a string is fine", post(register, json.dumps(
                {"user": "[" * 200, "password": "x"}).encode()), 401),
            ("not JSON at all", post(register, b"user=demo&password=x",
                                     ).replace(b"application/json", b"application/x-www-form-urlencoded"), 415),
            ("empty body", post(register, b""), 400),
            ("10 MB body", post(register, b"[" * (10 * MB)), (413, CUT)),
            ("10 MB chunked body", chunked(register, 10 * MB), (413, CUT)),
            ("declared 10 MB, sent 10 bytes", post(register, b"{}").replace(b"Content-Length: 2",
                                                                            b"Content-Length: 10485760"), 413),
            ("100 KB header line", get("/api/v1/health", extra=b"X-Long: " + b"a" * 100000 + b"\r\n"), (431, CUT)),
            ("2000 headers", get("/api/v1/health", extra=b"".join(
                f"X-H{i}: value\r\n".encode() for i in range(2000))), (431, CUT)),
            ("100 KB target", get("/api/v1/" + "a" * 100000), (431, CUT)),
            ("no token", get("/api/v1/pools"), 401),
            ("wrong token", get("/api/v1/pools", token="f" * 64), 401),
            ("token with a NUL", get("/api/v1/pools", token=token[:10] + "\x00" + token[11:]), (400, 401)),
            ("huge token", get("/api/v1/pools", token="a" * 15000), 401),
            ("another organization's pool", post("/api/v1/pools/5001/attach", b"{}", token=token), 404),
            ("pool ID not digits", post("/api/v1/pools/..%2f..%2fetc/attach", b"{}", token=token), 400),
            ("unknown route", get("/api/v2/health"), 404),
            ("unknown method", b"BREW /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 405),
            ("garbage instead of HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64 + b"\r\n\r\n",
             400),
            ("bad chunk size", (b"POST /api/v1/machines HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"zz\r\n"), 400),
            ("absurd Content-Length", post(register, b"{}").replace(b"Content-Length: 2",
                                                                    b"Content-Length: 99999999999999999999999"),
             (400, 413)),
            ("HTTP/0.9", b"GET /api/v1/health\r\n\r\n", (400, CUT)),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                (status, body), _ = exchange(server, raw)
                allowed = expected if isinstance(expected, tuple) else (expected,)
                self.assertIn(status, allowed, body[:300])
                if status != CUT:
                    self.assertEqual(set(json.loads(body)["error"]), {"code", "message"})
                self.assertEqual(server.request("GET", "/api/v1/health").status, 200, name)

        slow = [
            ("one byte a second", get("/api/v1/health"), 1.0),
            ("a body one byte a second", post(register, b'{"user": "demo", "password": "demo-password"}'), 1.0),
            ("headers that never end", b"GET /api/v1/health HTTP/1.1\r\n" + b"X: y\r\n" * 200, 0.05),
        ]
        for name, raw, pace in slow:
            with self.subTest(name):
                (status, _), seconds = exchange(server, raw, pace=pace)
                self.assertEqual(status, CUT)
                self.assertLess(seconds, 5)  # the 2-second deadline, not the client, ended it
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        self.assertIsNone(server.process.poll())
        log = server.log_text()
        self.assertNotIn(token, log)
        self.assertEqual(server.stop(), 0)

    def test_connections_past_the_cap_get_503(self):
        server = LicenseServer(extra_args=["--max-connections", "3"]).start()
        self.addCleanup(server.kill)
        held = [socket.create_connection((server.host, server.port), timeout=TIMEOUT) for _ in range(3)]
        try:
            time.sleep(0.2)
            (status, body), _ = exchange(server, get("/api/v1/health"))
            self.assertEqual(status, 503)
            self.assertEqual(json.loads(body)["error"]["code"], "overloaded")
        finally:
            for sock in held:
                sock.close()
        # The server counts a connection closed once it has read its end, a
        # moment after the client closed it, and each refused request of the
        # loop is such a connection too: the loop's own answer is the check,
        # where one more request could meet closes not yet read.
        deadline = time.monotonic() + TIMEOUT
        recovered = False
        while not recovered and time.monotonic() < deadline:
            recovered = server.request("GET", "/api/v1/health").status == 200
            if not recovered:
                time.sleep(0.05)
        self.assertTrue(recovered, "health is still refused after the held connections closed")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
