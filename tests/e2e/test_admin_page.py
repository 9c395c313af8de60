"""The administrators' overview page of a real kelmo-license-server on
127.0.0.1, read by Debian's headless chromium: the figures in its DOM are
those the administration commands print for the same database, hostile
names stay text, and without a credential the page is refused. The sign-in
form is posted with http.client; chromium has no option to send a cookie,
so a small loopback proxy adds the cookie the sign-in set to each of the
browser's requests. The screenshot is kept as build/artifacts/admin-page.png.
On PostgreSQL, the page's figures are read over HTTP with a bearer token."""

import html.parser
import http.client
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.parse

from postgres_cluster import cluster
from license_server import (BUILD_DIR, TIMEOUT, LicenseServer, fleet_catalogue, run_server_command,
                            temporary_folder, write_catalogue)

CHROMIUM = shutil.which("chromium")
UNDER_CI = bool(os.environ.get("CI")) or os.environ.get("KELMO_WERROR") == "ON"
# A browser's start on a loaded machine is slow; this bounds every run of it.
BROWSER_TIMEOUT = max(120.0, TIMEOUT * 6)
DAY = 86400

HOSTILE_ORG = "<script>alert(1)</script>\"'\u202eevil"
HOSTILE_POOL_NAME = "<img src=x onerror=alert(2)>\u2066"
HOSTILE_MACHINE = "m<b>\u202eexe.txt"
COOKIE = "__Host-kelmo-admin"


def shown(text: str) -> str:
    """A name as the page shows it: its direction controls as visible text."""
    return "".join(f"<U+{ord(c):04X}>" if ord(c) in (0x202E, 0x2066) else c for c in text)


class CookieProxy:
    """A loopback HTTP proxy in front of the server that sends `cookie`
    (when set) with each request the browser makes."""

    def __init__(self, server: LicenseServer):
        self.cookie = None
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                connection = http.client.HTTPConnection(server.host, server.port, timeout=TIMEOUT)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "connection", "cookie", "accept-encoding")}
                if proxy.cookie:
                    headers["Cookie"] = f"{COOKIE}={proxy.cookie}"
                try:
                    connection.request("GET", self.path, headers=headers)
                    answer = connection.getresponse()
                    body = answer.read()
                    self.send_response(answer.status)
                    for name, value in answer.getheaders():
                        if name.lower() not in ("connection", "transfer-encoding", "content-length", "server",
                                                "date"):
                            self.send_header(name, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                finally:
                    connection.close()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=TIMEOUT)


class PageReader(html.parser.HTMLParser):
    """The figures of the page: pools and machine buckets per organization,
    keys, the text of every element, and the tags that occur."""

    def __init__(self):
        super().__init__()
        self.tags = set()
        self.organization = None
        self.row = None
        self.cell = None
        self.pools = {}      # (organization, pool, product) -> {quantity, consumed, free, machines, red}
        self.buckets = {}    # organization -> {bucket: count}
        self.keys = {}       # name -> {uses}
        self.events = {}     # organization -> [(action, object)], newest first
        self.text = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        if tag == "section" and "data-organization" in attrs:
            self.organization = attrs["data-organization"]
        if tag == "tr":
            self.row = attrs
            if "data-action" in attrs:
                self.events.setdefault(self.organization, []).append((attrs["data-action"], attrs["data-object"]))
        if tag == "td" and self.row is not None and "n" in (attrs.get("class") or "").split():
            self.cell = attrs["class"].split()[1]

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        if tag == "tr":
            self.row = None

    def handle_data(self, data):
        self.text.append(data)
        if self.cell is None or self.row is None:
            return
        number = int(data.replace(",", "").replace(".", "")) if data[:1].isdigit() else data
        if "data-pool" in self.row:
            key = (self.organization, self.row["data-pool"], self.row["data-product"])
            entry = self.pools.setdefault(key, {"red": "nearly-exhausted" in self.row["class"]})
            entry[self.cell] = number
        elif "data-bucket" in self.row:
            self.buckets.setdefault(self.organization, {})[self.row["data-bucket"]] = number
        elif "data-key" in self.row:
            self.keys.setdefault(self.row["data-key"], {})[self.cell] = number


class Fleet:
    """A server with a fleet of three organizations, one of them hostile;
    a subclass gives new_database() and set_last_seen()."""
    maxDiff = None

    @classmethod
    def new_database(cls):
        return None

    @classmethod
    def key_file(cls):
        return None

    @classmethod
    def set_last_seen(cls, statements):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder("kelmo-admin-page-")
        users = [{"name": "demo", "password": "demo-password", "organization": "Demo"},
                 {"name": "other", "password": "other-password", "organization": "Other"},
                 {"name": "hostile", "password": "hostile-password", "organization": HOSTILE_ORG}]
        catalogue = fleet_catalogue(users=users)
        catalogue["pools"].append({"id": "6001", "name": HOSTILE_POOL_NAME, "organization": HOSTILE_ORG,
                                   "products": [dict(catalogue["pools"][0]["products"][0], id="6101",
                                                     quantity=4, consumed=0)]})
        cls.server = LicenseServer(database=cls.new_database(), key_file=cls.key_file(),
                                   catalogue=write_catalogue(cls.folder, catalogue)).start()
        cls.fleet()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def admin(cls, *args):
        result = run_server_command([*args, "--database", cls.server.database])
        if result.returncode != 0:
            raise AssertionError(f"{args}: {result.stderr.decode()}")
        return result.stdout.decode()

    @classmethod
    def fleet(cls):
        """Machines of three organizations, seen at different times; pool 4001
        90 % consumed (3 taken elsewhere, 6 here); a key of Other used once."""
        server = cls.server
        tokens = []
        for n in range(8):
            machine = server.register(machine_name=f"demo-{n}")
            tokens.append(machine["token"])
            if n < 6:
                answer = server.request("POST", "/api/v1/pools/4001/attach", {}, token=machine["token"])
                assert answer.status == 201, answer
        for n in range(2):
            server.register(user="other", password="other-password", machine_name=f"other-{n}")
        for n in range(3):
            machine = server.register(user="hostile", password="hostile-password",
                                      machine_name=f"{HOSTILE_MACHINE}{n}")
            answer = server.request("POST", "/api/v1/pools/6001/attach", {}, token=machine["token"])
            assert answer.status == 201, answer
        secret = json.loads(cls.admin("keys", "add", "--organization", "Other", "--name", "rack<7>",
                                      "--pool", "5001", "--max-uses", "5", "--json"))["secret"]
        answer = server.request("POST", "/api/v1/machines",
                                {"user": "rack<7>", "password": secret, "machine_name": "by-key"})
        assert answer.status == 201, answer
        # Last seen a few days, weeks and months ago: the page's buckets.
        now = int(time.time())
        demo = sorted(json.loads(cls.admin("machines", "list", "--organization", "Demo", "--json"))["machines"],
                      key=lambda m: m["name"])
        cls.set_last_seen([f"UPDATE machines SET last_seen = {now - age * DAY} WHERE uuid = '{m['id']}'"
                           for m, age in zip(demo, [3, 3, 20, 60, 90])] +
                          [f"UPDATE machines SET last_seen = {now - 40 * DAY} WHERE organization = 'Other'"])
        cls.token = json.loads(cls.admin("admins", "add", "alice", "--json"))["token"]

    def request(self, method, path, body=None, headers=None):
        return self.server.request(method, path, body=body, headers=headers)

    def sign_in(self, token):
        return self.request("POST", "/admin/login", body=urllib.parse.urlencode({"token": token}).encode(),
                            headers={"Content-Type": "application/x-www-form-urlencoded"})

    def signed_in_cookie(self):
        answer = self.sign_in(self.token)
        self.assertEqual(answer.status, 303, answer)
        self.assertEqual(answer.headers["Location"], "/admin/")
        cookie = answer.headers["Set-Cookie"]
        value, *attributes = [part.strip() for part in cookie.split(";")]
        self.assertEqual(value, f"{COOKIE}={self.token}")
        self.assertEqual(sorted(attributes), ["HttpOnly", "Path=/", "SameSite=Strict", "Secure"])
        return self.token

    def check_figures(self, dom):
        """The page's figures are the commands' for the same database."""
        page = PageReader()
        page.feed(dom)
        self.assertNotIn("script", page.tags)
        self.assertIn("svg", page.tags)

        pools = json.loads(self.admin("pools", "list", "--json"))["pools"]
        expected = {(shown(p["organization"] or ""), p["pool"], p["product"]):
                    {"quantity": p["quantity"], "consumed": p["consumed"], "free": p["free"],
                     "machines": p["machines"], "red": p["consumed"] * 10 >= p["quantity"] * 9}
                    for p in pools}
        self.assertEqual(page.pools, expected)
        self.assertTrue(page.pools[("", "4001", "1001")]["red"])
        self.assertEqual(page.pools[("", "4001", "1001")]["consumed"], 9)

        organizations = {m["organization"] for m in json.loads(self.admin("machines", "list", "--json"))["machines"]}
        self.assertEqual(organizations, {"Demo", "Other", HOSTILE_ORG})
        for organization in organizations:
            def count(*options):
                return len(json.loads(self.admin("machines", "list", "--organization", organization, *options,
                                                 "--json"))["machines"])
            registered = count()
            self.assertEqual(page.buckets[shown(organization)],
                             {"registered": registered, "day": registered - count("--not-seen-since", "1d"),
                              "week": registered - count("--not-seen-since", "7d"),
                              "month": registered - count("--not-seen-since", "30d"),
                              "older": count("--not-seen-since", "30d")}, organization)
        self.assertEqual(page.buckets["Demo"], {"registered": 8, "day": 3, "week": 5, "month": 6, "older": 2})
        summary = json.loads(self.admin("machines", "summary", "--json"))["organizations"]
        self.assertEqual({shown(o["organization"]): {"registered": o["registered"], "day": o["seen_day"],
                                                     "week": o["seen_week"], "month": o["seen_month"],
                                                     "older": o["not_seen_month"]} for o in summary},
                         page.buckets)

        # Each organization's latest events, the server's own with what is
        # offered to everyone.
        for organization in ("Demo", "Other", HOSTILE_ORG, ""):
            listed = json.loads(self.admin("events", "list", "--organization", organization, "--json"))["events"]
            self.assertTrue(listed, organization)
            self.assertTrue(all(e["organization"] == organization for e in listed), organization)
            latest = [(e["action"], shown(e["object"])) for e in reversed(listed)][:25]
            self.assertEqual(page.events.get(shown(organization)), latest, organization)
        self.assertIn(("admin.add", "alice"), page.events[""])
        self.assertIn(("key.add", "rack<7>"), page.events["Other"])

        keys = json.loads(self.admin("keys", "list", "--json"))["keys"]
        self.assertEqual(page.keys, {k["name"]: {"uses": k["uses"], "max-uses": k["max_uses"]} for k in keys})
        self.assertEqual(page.keys["rack<7>"], {"uses": 1, "max-uses": 5})

        # Hostile names are text: no element of theirs, direction controls shown.
        text = "".join(page.text)
        self.assertIn(shown(HOSTILE_ORG), text)
        self.assertIn(shown(HOSTILE_POOL_NAME), text)
        self.assertIn("user hostile", text)
        self.assertNotIn("\u202e", dom)
        self.assertNotIn("\u2066", dom)
        self.assertNotIn("<img", dom)
        self.assertIn("Signed in as alice", text)
        self.assertIn("machine.register", text)



@unittest.skipUnless(CHROMIUM or UNDER_CI,
                     "Debian's chromium is not installed (scripts/test installs it; under CI this test runs)")
class AdminPageTest(Fleet, unittest.TestCase):
    """On SQLite, read by chromium."""

    @classmethod
    def set_last_seen(cls, statements):
        with sqlite3.connect(cls.server.database[len("sqlite://"):]) as db:
            for statement in statements:
                db.execute(statement)

    @classmethod
    def setUpClass(cls):
        if not CHROMIUM:
            raise AssertionError("chromium is missing under CI: scripts/test installs it")
        super().setUpClass()

    def browse(self, proxy, path="/admin/", language="en-US", screenshot=None):
        """The DOM chromium builds from the page, as text."""
        profile = temporary_folder("kelmo-chromium-")
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--disable-default-apps", "--no-proxy-server",
                f"--user-data-dir={profile}", f"--accept-lang={language}", "--window-size=1200,1800"]
        args += [f"--screenshot={screenshot}"] if screenshot else ["--dump-dom"]
        result = subprocess.run([*args, proxy.url + path], capture_output=True, timeout=BROWSER_TIMEOUT,
                                env=dict(os.environ, LC_ALL="C", TZ="UTC", HOME=str(profile)))
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-2000:])
        return result.stdout.decode()

    def proxy(self, cookie=None):
        proxy = CookieProxy(self.server)
        proxy.cookie = cookie
        self.addCleanup(proxy.close)
        return proxy

    def test_the_browser_shows_the_commands_figures(self):
        self.check_figures(self.browse(self.proxy(self.signed_in_cookie())))

    def test_german_page_and_a_kept_screenshot(self):
        proxy = self.proxy(self.signed_in_cookie())
        dom = self.browse(proxy, language="de-DE,de")
        self.assertIn('<html lang="de">', dom)
        self.assertIn("Seit einem Monat nicht gesehen", dom)
        self.assertIn("90\u00a0%", dom.replace("&nbsp;", "\u00a0"))
        artifacts = BUILD_DIR / "artifacts"
        artifacts.mkdir(exist_ok=True)
        picture = artifacts / "admin-page.png"
        picture.unlink(missing_ok=True)
        self.browse(proxy, language="en-US", screenshot=picture)
        self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(picture.stat().st_size, 10000)
        print(f"screenshot of the administrators' page: {picture}")

    def test_without_a_credential_the_page_is_refused(self):
        dom = self.browse(self.proxy(None))
        self.assertIn('action="/admin/login"', dom)
        self.assertNotIn("data-pool", dom)
        for headers in ({}, {"Authorization": "Bearer kelmo-admin-" + "0" * 64},
                        {"Cookie": f"{COOKIE}=kelmo-admin-{'1' * 64}"}, {"Authorization": "Basic YWxpY2U6eA=="}):
            with self.subTest(headers=headers):
                answer = self.request("GET", "/admin/", headers=headers)
                self.assertEqual(answer.status, 401)
                self.assertNotIn(b"data-pool", answer.body)
        # A script's bearer, and the page's headers.
        answer = self.request("GET", "/admin/", headers={"Authorization": f"Bearer {self.token}"})
        self.assertEqual(answer.status, 200)
        self.assertIn(b"data-pool", answer.body)
        policy = answer.headers["Content-Security-Policy"]
        self.assertRegex(policy, r"^default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='; ")
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(answer.headers["Cache-Control"], "no-store")
        self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
        # The address without its slash leads to the page, setting nothing.
        bare = self.request("GET", "/admin")
        self.assertEqual((bare.status, bare.headers["Location"], bare.headers.get("Set-Cookie")),
                         (303, "/admin/", None))
        # The page changes nothing: other methods are not allowed.
        self.assertEqual(self.request("POST", "/admin/").status, 405)
        # Sign-out clears the cookie.
        out = self.request("POST", "/admin/logout")
        self.assertEqual(out.status, 303)
        self.assertEqual(out.headers["Set-Cookie"],
                         f"{COOKIE}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict")
        # A revoked token opens nothing.
        late = json.loads(self.admin("admins", "add", "bob", "--json"))["token"]
        self.assertEqual(self.request("GET", "/admin/", headers={"Authorization": f"Bearer {late}"}).status, 200)
        self.admin("admins", "revoke", "bob")
        self.assertEqual(self.request("GET", "/admin/", headers={"Authorization": f"Bearer {late}"}).status, 401)
        listed = json.loads(self.admin("admins", "list", "--json"))["admins"]
        self.assertEqual([(a["name"], a["state"]) for a in listed], [("alice", "active"), ("bob", "revoked")])

    def test_wrong_tokens_go_through_the_login_slowdown(self):
        # Last, by name: the slowdown then holds for every administrator. A
        # success first starts the count afresh.
        ok = self.request("GET", "/admin/", headers={"Authorization": f"Bearer {self.token}"})
        self.assertEqual(ok.status, 200)
        statuses = [self.sign_in("kelmo-admin-" + f"{n:064x}").status for n in range(3)]
        self.assertEqual(statuses, [401, 401, 401])
        refused = self.sign_in(self.token)
        self.assertEqual(refused.status, 429)
        self.assertGreater(int(refused.headers["Retry-After"]), 0)
        self.assertIn(b"Too many failed sign-ins", refused.body)


class PostgresAdminPageTest(Fleet, unittest.TestCase):
    """On PostgreSQL, the page read over HTTP with a bearer token, as a
    script reads it: the same figures as the commands print."""

    @classmethod
    def new_database(cls):
        return cluster().new_database()

    @classmethod
    def key_file(cls):
        return temporary_folder() / "server.key"

    @classmethod
    def set_last_seen(cls, statements):
        name = cls.server.database.rsplit("/", 1)[1]
        for statement in statements:
            cluster().sql(name, statement)

    def test_the_page_shows_the_commands_figures(self):
        answer = self.request("GET", "/admin/", headers={"Authorization": f"Bearer {self.token}"})
        self.assertEqual(answer.status, 200)
        self.check_figures(answer.body.decode())


if __name__ == "__main__":
    unittest.main()
