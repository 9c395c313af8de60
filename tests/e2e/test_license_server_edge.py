"""kelmo-license-server's edge against hostile peers: floods of idle
connections (plain and unfinished TLS handshakes) while a well-behaved client
keeps its answers, the connection gauge, HEAD and ambiguous body framing,
TLS 1.2 suites, the database URL kept off the command line and out of
messages, and the modes of the files that hold secrets."""

import json
import os
import re
import resource
import signal
import socket
import ssl
import stat
import subprocess
import time
import unittest
from pathlib import Path

from license_server import (SERVER, TIMEOUT, LicenseServer, make_tls_certificate, run_server_command,
                            server_environment, temporary_folder)

FLOOD_ADDRESS = "127.0.0.2"  # the hostile peer; the well-behaved client keeps 127.0.0.1
METRICS_TOKEN = "metrics-" + os.urandom(8).hex()


def metrics_args():
    """The options that open /metrics to METRICS_TOKEN (it is closed by default)."""
    token_file = temporary_folder() / "metrics.token"
    token_file.write_text(METRICS_TOKEN + "\n")
    return ["--metrics-token-file", str(token_file)]


def read_metrics(server) -> str:
    return server.request("GET", "/metrics", token=METRICS_TOKEN).body.decode()


def raise_descriptor_limit(wanted: int):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def idle_socket(server, source: str) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(TIMEOUT)
        sock.bind((source, 0))
        sock.connect((server.host, server.port))
    except OSError:
        sock.close()
        raise
    return sock


def unfinished_handshake(server, source: str) -> socket.socket:
    """A TLS connection that sends its ClientHello and never answers."""
    sock = idle_socket(server, source)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    wrapped = context.wrap_socket(sock, do_handshake_on_connect=False)
    wrapped.setblocking(False)
    try:
        wrapped.do_handshake()
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
    except (OSError, ssl.SSLError):
        wrapped.close()
        raise
    return wrapped


def flood(server, count: int, opener, sources) -> list:
    """count connections spread over the source addresses; the ones the
    server refused at once are closed and left out."""
    held = []
    for i in range(count):
        try:
            held.append(opener(server, sources[i % len(sources)]))
        except (OSError, ssl.SSLError):
            pass
    return held


def close_all(sockets):
    for sock in sockets:
        try:
            sock.close()
        except OSError:
            pass


def raw_exchange(server, raw: bytes, timeout: float = TIMEOUT) -> bytes:
    """Sends raw bytes and reads until the server closes or goes quiet."""
    data = b""
    with socket.create_connection((server.host, server.port), timeout=timeout) as sock:
        sock.sendall(raw)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            sock.settimeout(1.0)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    return data


def answers(data: bytes) -> list:
    """(status, headers, body) of each answer in data, framed by Content-Length."""
    found = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1.1 "):
            raise AssertionError(f"not an answer: {data[:200]!r}")
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b": ")
            headers[name.decode().lower()] = value.decode()
        length = int(headers.get("content-length", "0"))
        found.append((int(head.split(b" ")[1]), headers, rest[:length]))
        data = rest[length:]
    return found


class FloodTest(unittest.TestCase):
    def well_behaved_answers(self, server, rounds: int, bound: float):
        """rounds health requests from 127.0.0.1, each answered 200 within bound seconds."""
        for _ in range(rounds):
            started = time.monotonic()
            answer = server.request("GET", "/api/v1/health")
            self.assertEqual(answer.status, 200, answer)
            self.assertLess(time.monotonic() - started, bound)

    def test_idle_floods_lock_no_one_out(self):
        raise_descriptor_limit(4096)
        cases = [
            ("idle TCP", False, idle_socket),
            ("unfinished TLS handshakes", True, unfinished_handshake),
        ]
        for name, tls, opener in cases:
            with self.subTest(name):
                server = LicenseServer(tls=tls, extra_args=[
                    "--max-connections", "100", "--greeting-timeout", "1", *metrics_args()]).start()
                self.addCleanup(server.kill)
                held = flood(server, 300, opener, [FLOOD_ADDRESS])
                try:
                    time.sleep(0.3)
                    # The flood holds at most its address's share, so the cap
                    # of 100 leaves room for everyone else.
                    self.well_behaved_answers(server, 20, 2.0)
                    # The greeting deadline, not the 30-second request
                    # timeout, ends the idle ones.
                    time.sleep(2.0)
                    metrics = read_metrics(server)
                    self.assertIn("kelmo_connections_open 1\n", metrics)
                finally:
                    close_all(held)
                self.well_behaved_answers(server, 5, 2.0)
                self.assertEqual(server.stop(), 0)

    def test_per_address_cap_is_a_setting(self):
        server = LicenseServer(extra_args=["--max-connections-per-address", "3"]).start()
        self.addCleanup(server.kill)
        held = [idle_socket(server, FLOOD_ADDRESS) for _ in range(3)]
        try:
            time.sleep(0.2)
            extra = idle_socket(server, FLOOD_ADDRESS)
            with extra:
                extra.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    refused = extra.recv(100)
                except ConnectionResetError:
                    refused = b""
                self.assertEqual(refused, b"")  # closed unanswered
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        finally:
            close_all(held)
        self.assertEqual(server.stop(), 0)

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "AddressSanitizer's allocator keeps freed memory in quarantine; malloc_trim cannot return it")
    def test_memory_comes_back_after_a_flood(self):
        raise_descriptor_limit(8192)
        server = LicenseServer(tls=True, extra_args=[
            "--max-connections", "3000", "--greeting-timeout", "2"]).start()
        self.addCleanup(server.kill)
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        before = resident_kib(server.process.pid)
        sources = [f"127.0.1.{i}" for i in range(1, 41)]
        held = flood(server, 2000, unfinished_handshake, sources)
        try:
            time.sleep(0.5)
            peak = resident_kib(server.process.pid)
        finally:
            close_all(held)
        rise = peak - before
        self.assertGreater(rise, 10 * 1024, "the flood should cost memory, or this test shows nothing")
        deadline = time.monotonic() + TIMEOUT
        after = peak
        while time.monotonic() < deadline:
            time.sleep(0.5)
            after = resident_kib(server.process.pid)
            if after - before < rise / 4:
                break
        self.assertLess(after - before, rise / 4, f"RSS {before} KiB, {peak} KiB in the flood, {after} KiB after")
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        self.assertEqual(server.stop(), 0)


class FramingTest(unittest.TestCase):
    def test_connection_gauge_counts_open_connections(self):
        server = LicenseServer(extra_args=metrics_args()).start()
        self.addCleanup(server.kill)
        held = [idle_socket(server, "127.0.0.1") for _ in range(3)]
        try:
            time.sleep(0.2)
            metrics = read_metrics(server)
            self.assertIn("kelmo_connections_open 4\n", metrics)  # three idle, and this one
        finally:
            close_all(held)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            metrics = read_metrics(server)
            if "kelmo_connections_open 1\n" in metrics:
                break
            time.sleep(0.05)
        self.assertIn("kelmo_connections_open 1\n", metrics)
        self.assertEqual(server.stop(), 0)

    def test_head_answers_have_no_body(self):
        server = LicenseServer().start()
        self.addCleanup(server.kill)
        for path in ["/api/v1/health", "/api/v2/nothing", "/metrics"]:
            with self.subTest(path):
                raw = (f"HEAD {path} HTTP/1.1\r\nHost: x\r\n\r\n"
                       f"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
                data = raw_exchange(server, raw)
                head, _, rest = data.partition(b"\r\n\r\n")
                # The next answer follows the HEAD answer's headers at once.
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), data[:400])
                self.assertEqual(answers(rest)[0][0], 200)
        self.assertEqual(server.stop(), 0)

    def test_ambiguous_body_framing_is_refused_and_closed(self):
        server = LicenseServer().start()
        self.addCleanup(server.kill)
        body = b'{"user": "demo", "password": "x"}'
        smuggled = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("gzip with Content-Length", b"Transfer-Encoding: gzip\r\n", True),
            ("chunked, then gzip", b"Transfer-Encoding: chunked, gzip\r\n", True),
            ("gzip alone", b"Transfer-Encoding: gzip\r\n", False),
            ("identity with Content-Length", b"Transfer-Encoding: identity\r\n", True),
        ]
        for name, encoding, with_length in cases:
            with self.subTest(name):
                length = f"Content-Length: {len(body)}\r\n".encode() if with_length else b""
                raw = (b"POST /api/v1/machines HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       encoding + length + b"\r\n" + body + smuggled)
                found = answers(raw_exchange(server, raw))
                self.assertEqual([status for status, _, _ in found], [400], found)
                self.assertEqual(found[0][1].get("connection"), "close")
                self.assertEqual(json.loads(found[0][2])["error"]["code"], "bad_request")
        self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
        self.assertEqual(server.stop(), 0)


class TlsSuitesTest(unittest.TestCase):
    def test_tls12_takes_only_ecdhe_with_aead(self):
        server = LicenseServer(tls=True).start()
        self.addCleanup(server.kill)
        cases = [
            ("ECDHE-ECDSA-AES128-GCM-SHA256", True),
            ("ECDHE-ECDSA-AES256-GCM-SHA384", True),
            ("ECDHE-ECDSA-CHACHA20-POLY1305", True),
            ("ECDHE-ECDSA-AES128-SHA", False),
            ("ECDHE-ECDSA-AES256-SHA384", False),
            ("ECDHE-ECDSA-AES128-SHA256", False),
            ("AES128-GCM-SHA256", False),
            ("AES256-SHA", False),
        ]
        for suite, accepted in cases:
            with self.subTest(suite):
                result = subprocess.run(
                    ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_2",
                     "-cipher", f"{suite}:@SECLEVEL=0", "-servername", "localhost"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
                chosen = re.search(rb"Cipher is (\S+)", result.stdout)
                agreed = chosen is not None and chosen.group(1) == suite.encode()
                self.assertEqual(agreed, accepted, result.stdout[-600:] + result.stderr[-600:])
        tls13 = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_3"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertRegex(tls13.stdout, rb"New, TLSv1.3, Cipher is TLS_")
        self.assertEqual(server.stop(), 0)


class HangUpTest(unittest.TestCase):
    def test_sighup_reloads_the_certificate_and_keeps_connections(self):
        server = LicenseServer(tls=True).start()
        self.addCleanup(server.kill)
        cert, key = server.tls_files
        old = server.connection()
        self.addCleanup(old.close)
        self.assertEqual(server.request("GET", "/api/v1/health", connection=old).status, 200)
        first = old.sock.getpeercert(binary_form=True)

        renewed_cert, renewed_key = make_tls_certificate(server.folder, name="renewed")
        os.replace(renewed_cert, cert)
        os.replace(renewed_key, key)
        renewed = ssl.PEM_cert_to_DER_cert(cert.read_text())
        self.assertNotEqual(first, renewed)
        server.process.send_signal(signal.SIGHUP)

        seen = first
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and seen != renewed:
            time.sleep(0.05)
            fresh = server.connection(ca_file=cert)
            try:
                self.assertEqual(server.request("GET", "/api/v1/health", connection=fresh).status, 200)
                seen = fresh.sock.getpeercert(binary_form=True)
            except ssl.SSLCertVerificationError:
                pass  # still the old certificate: the reload has not happened yet
            finally:
                fresh.close()
        self.assertEqual(seen, renewed)
        # The connection opened before the reload still answers.
        self.assertEqual(server.request("GET", "/api/v1/health", connection=old).status, 200)
        self.assertIsNone(server.process.poll())
        self.assertIn("reloaded the TLS certificate", server.log_text())

        # A broken pair is logged and the one in use kept.
        cert.write_text("not a certificate\n")
        server.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and "kept the TLS certificate" not in server.log_text():
            time.sleep(0.05)
        self.assertIn("kept the TLS certificate", server.log_text())
        self.assertEqual(server.request("GET", "/api/v1/health", connection=old).status, 200)
        self.assertEqual(server.stop(), 0)


class LogTest(unittest.TestCase):
    def test_logged_values_cannot_forge_lines_or_steer_a_terminal(self):
        server = LicenseServer().start()
        self.addCleanup(server.kill)
        forged = "2026-01-01T00:00:00Z kelmo-license-server: registered machine forged"
        names = [
            f"nobody\n{forged}",
            f"nobody\r{forged}",
            "nobody\x1b]0;title\x07\x1b[2J",
            "nobody\u202ereversed",
            "nobody\u0085next line",
        ]
        for name in names:
            with self.subTest(repr(name)):
                answer = server.request("POST", "/api/v1/machines", {"user": name, "password": "wrong"})
                self.assertIn(answer.status, (400, 401), answer)
        self.assertEqual(server.stop(), 0)
        log = server.log_path.read_bytes()
        stamp = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ kelmo-license-server: ")
        for line in log.split(b"\n")[:-1]:
            self.assertRegex(line, stamp)
            self.assertFalse(line.startswith(forged.encode()[:20]), line)
        for control in [b"\r", b"\x1b", b"\x07", "\u202e".encode(), "\u0085".encode()]:
            self.assertNotIn(control, log)


class DatabaseUrlTest(unittest.TestCase):
    def test_libpq_messages_show_no_password(self):
        password = "s3cretpw"
        cases = [
            f"postgresql://u:{password}@[bad/x",
            f"postgresql://u:{password}@127.0.0.1:99999999/x",
            f"postgresql://u:{password}@127.0.0.1:1/x?bogus=1",
            f"postgresql://u@127.0.0.1:1/x?password={password}&bogus=1",
            "postgresql://u:s3cret%70w@[bad/x",
        ]
        for url in cases:
            with self.subTest(url):
                result = run_server_command(["init", "--database", url, "--key-file", "/nonexistent/k.key"])
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.strip())
                self.assertNotIn(password.encode(), result.stderr)
                self.assertNotIn(b"s3cret%70w", result.stderr)

    def test_url_from_a_file_or_the_environment(self):
        folder = temporary_folder()
        url = f"sqlite://{folder}/licenses.db"
        url_file = folder / "database-url"
        url_file.write_text(url + "\n")
        init = run_server_command(["init", "--database-file", str(url_file)])
        self.assertEqual(init.returncode, 0, init.stderr)
        self.assertTrue((folder / "licenses.db").exists())

        env = dict(server_environment(), KELMO_LICENSE_DATABASE=url)
        process = subprocess.Popen([str(SERVER), "serve", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        try:
            line = process.stdout.readline().decode().strip()
            self.assertTrue(line.startswith("http://127.0.0.1:"), line)
            server = LicenseServer(database=url, init=False)
            server.url = line
            server.host, port = line.split("://")[1].rsplit(":", 1)
            server.port = int(port)
            self.assertEqual(server.request("GET", "/api/v1/health").status, 200)
            cmdline = Path(f"/proc/{process.pid}/cmdline").read_bytes()
            self.assertNotIn(b"sqlite://", cmdline)
        finally:
            process.terminate()
            process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 0)

        refusals = [
            (["init", "--database", url, "--database-file", str(url_file)], 108, "excludes"),
            (["init"], 106, "KELMO_LICENSE_DATABASE"),
            (["serve", "--listen", "127.0.0.1:0"], 106, "KELMO_LICENSE_DATABASE"),
            (["init", "--database-file", str(folder / "missing")], 1, "Cannot read the database file"),
        ]
        for args, status, message in refusals:
            with self.subTest(args=args):
                result = run_server_command(args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message.encode(), result.stderr)


class SecretFilesTest(unittest.TestCase):
    def test_files_holding_secrets_are_private_under_any_umask(self):
        folder = temporary_folder()
        url = f"sqlite://{folder}/licenses.db"
        result = subprocess.run(["sh", "-c", 'umask 000 && exec "$0" init --database "$1"', str(SERVER), url],
                                capture_output=True, timeout=TIMEOUT, env=server_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        server = LicenseServer(database=url, init=False)
        server.start()
        self.addCleanup(server.kill)
        server.register()  # writes through the WAL
        expected = {
            "licenses.db": 0o600,
            "licenses.db-wal": 0o600,
            "licenses.db-shm": 0o600,
        }
        modes = {name: stat.S_IMODE(os.stat(folder / name).st_mode) for name in expected}
        self.assertEqual({name: oct(mode) for name, mode in modes.items()},
                         {name: oct(mode) for name, mode in expected.items()})
        self.assertEqual(server.stop(), 0)

    def test_key_is_not_written_through_a_planted_link(self):
        folder = temporary_folder()
        elsewhere = temporary_folder() / "stolen"
        key = folder / "server.key"
        os.symlink(elsewhere, folder / "server.key.tmp")
        result = run_server_command(["init", "--database", f"sqlite://{folder}/licenses.db",
                                     "--key-file", str(key)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(elsewhere.exists(), "the secret key was written through the link")
        self.assertFalse(key.exists(), "the key lives in the database, not in a file")
        self.assertEqual([p.name for p in folder.iterdir() if p.name.startswith(".")], [])  # no temporary left


if __name__ == "__main__":
    unittest.main()
