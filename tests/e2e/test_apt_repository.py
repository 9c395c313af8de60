"""The repositories of a subscription as APT really uses them: a small signed
repository built with Debian's own tools, granted with its key by a real
kelmo-license-server on 127.0.0.1, served by a mirror that puts every request
to the server's repository check (as nginx's auth_request does), enabled with
"repos -e" on a machine registered with that server, then fetched by apt-get
pointed at the state root's APT tree."""

import http.client
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import e2e
from e2e import E2ETestCase

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

PACKAGE = "kelmo-hello"
SUITE = "kelmo3"
SERVER_SECONDS = 240  # the repository server stops by itself after this
MAX_REQUESTS = 400    # and answers no more than this many requests


def tool(*args, env=None, cwd=None):
    result = subprocess.run(list(args), env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {result.stdout}{result.stderr}")
    return result.stdout


def host_architecture():
    return tool("dpkg", "--print-architecture").strip()


def new_key(home: Path, name: str) -> str:
    """A throwaway signing key in its own GnuPG home; answers it armored."""
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    tool("gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key", f"{name} <{name}@test.invalid>",
         "ed25519", "sign", "never", env=env)
    return tool("gpg", "--batch", "--armor", "--export", env=env)


def build_repository(top: Path, arch: str, signing_home: Path):
    """One package, its index and a Release file signed inline (InRelease)."""
    source = top / "build" / PACKAGE
    (source / "DEBIAN").mkdir(parents=True)
    (source / "usr" / "share" / PACKAGE).mkdir(parents=True)
    (source / "usr" / "share" / PACKAGE / "hello").write_text("hello\n")
    (source / "DEBIAN" / "control").write_text(
        f"Package: {PACKAGE}\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@test.invalid>\n"
        "Description: a package of the test repository\n")
    repo = top / "repo"
    pool = repo / "pool" / "main"
    pool.mkdir(parents=True)
    tool("dpkg-deb", "--root-owner-group", "-Zgzip", "--build", str(source), str(pool / f"{PACKAGE}_1.0_all.deb"))
    binary = repo / "dists" / SUITE / "main" / f"binary-{arch}"
    binary.mkdir(parents=True)
    (binary / "Packages").write_text(tool("apt-ftparchive", "packages", "pool", cwd=repo))
    release = tool("apt-ftparchive", "-o", f"APT::FTPArchive::Release::Suite={SUITE}",
                   "-o", f"APT::FTPArchive::Release::Codename={SUITE}",
                   "-o", f"APT::FTPArchive::Release::Architectures={arch}",
                   "-o", "APT::FTPArchive::Release::Components=main",
                   "release", ".", cwd=repo / "dists" / SUITE)
    (repo / "dists" / SUITE / "Release").write_text(release)
    tool("gpg", "--batch", "--yes", "--clearsign", "-o", str(repo / "dists" / SUITE / "InRelease"),
         str(repo / "dists" / SUITE / "Release"), env=dict(os.environ, GNUPGHOME=str(signing_home)))
    return repo


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class RepositoryServer:
    """The mirror: files of the repository under /os/ and /other/. Like nginx
    with auth_request, each request is first put to the license server's
    GET /api/v1/repository-auth with its Authorization header and the
    repository's name; the mirror serves the file only on 200, else answers
    the check's status itself."""

    def __init__(self, repo: Path, check_port):
        """check_port: answers the license server's port."""
        self.requests = []  # (path, status) answered
        # Which repository each location serves, as its auth_request names it.
        self.locations = {"/os/": "kelmo-test", "/other/": "kelmo-wrong-key"}
        owner = self

        class Handler(QuietHandler):
            def translate_path(self, path):
                for prefix in owner.locations:
                    if path.startswith(prefix):
                        return super().translate_path("/" + path[len(prefix):])
                return str(repo / "missing")

            def ask_check(self):
                name = next((n for p, n in owner.locations.items() if self.path.startswith(p)), "")
                headers = {"X-Kelmo-Repository": name}
                if self.headers.get("Authorization"):
                    headers["Authorization"] = self.headers["Authorization"]
                connection = http.client.HTTPConnection("127.0.0.1", check_port(), timeout=10)
                try:
                    connection.request("GET", "/api/v1/repository-auth", headers=headers)
                    return connection.getresponse().status
                finally:
                    connection.close()

            def send_head(self):
                if len(owner.requests) >= MAX_REQUESTS:
                    self.send_error(503)
                    return None
                status = self.ask_check()
                owner.requests.append((self.path, status))
                if status != 200:
                    self.send_response(status)
                    if status == 401:
                        self.send_header("WWW-Authenticate", 'Basic realm="kelmo"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                return super().send_head()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), partial(Handler, directory=str(repo)))
        self.port = self.server.server_address[1]


def serve(server: ThreadingHTTPServer):
    """Serves in a thread that stops by itself after SERVER_SECONDS; answers
    the function that stops it at once."""
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    timer = threading.Timer(SERVER_SECONDS, server.shutdown)
    thread.start()
    timer.start()

    def stop():
        timer.cancel()
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
    return stop


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class AptUsesTheSubscriptionsRepository(E2ETestCase):
    def setUp(self):
        for program in ("apt-get", "apt-ftparchive", "gpg", "dpkg-deb"):
            self.assertIsNotNone(shutil.which(program), f"{program} is missing: scripts/setup installs it")
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-apt-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        self.arch = host_architecture()
        key = new_key(self.dir / "gnupg", "kelmo-test-repository")
        wrong_key = new_key(self.dir / "gnupg-other", "kelmo-other-key")
        repo = build_repository(self.dir, self.arch, self.dir / "gnupg")
        # The mirror's port goes into the catalogue, so it listens before the
        # license server exists; it asks the server only once requests come.
        self.license = None
        self.server = RepositoryServer(repo, lambda: self.license.port)
        self.addCleanup(serve(self.server.server))
        base = f"http://127.0.0.1:{self.server.port}"
        options = {"Architectures": [self.arch]}
        repositories = [
            {"name": "kelmo-test", "url": base + "/os", "suite": SUITE, "components": ["main"],
             "options": options, "key": key, "credentials": True},
            # The same files, but the catalogue names a key that did not sign them.
            {"name": "kelmo-wrong-key", "url": base + "/other", "suite": SUITE, "components": ["main"],
             "options": options, "key": wrong_key, "credentials": True},
        ]
        now = int(time.time())
        product = {"id": "1001", "name": "Kelmo OS", "quantity": 5, "consumed": 0, "support_id": "KS-1001",
                   "grade": "base", "version": "1.0", "start": now - 86400, "end": now + 365 * 86400}
        catalogue = {
            "format": 1,
            "server": {"name": "Test server", "version": "9", "api_version": "1", "started": now},
            "users": [{"name": "demo", "password": "demo-password", "organization": "Demo"}],
            "os_product": {"id": "1001", "name": "Kelmo OS"},
            "pools": [{"id": "4001", "name": "OS", "products": [product]}],
            "repositories": repositories,
        }
        path = license_server.write_catalogue(self.dir, catalogue)
        self.license = LicenseServer(catalogue=path).start()
        self.addCleanup(self.license.stop)
        self.root = self.dir / "root"
        self.apt = self.root / "apt" / "etc" / "apt"
        self.run_tool("register", "-u", "demo", "-p", "demo-password", "-s", self.license.url)
        # The server's check answers 200 only for a machine with a running activation.
        self.run_tool("attach", "-p", "4001")
        self.uuid = json.loads((self.root / "state.json").read_text())["registration"]["uuid"]
        # What the network client kept from the server: the mirror's login.
        login, self.secret = (self.root / "repository-credentials").read_text().split()
        self.assertEqual(login, self.uuid)

    def run_tool(self, *args, status=0):
        result = e2e.run(list(args), library="local", env={"KELMO_SUBSCRIPTION_ROOT": str(self.root)})
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        return result

    def write_credentials(self, secret):
        path = self.root / "repository-credentials"
        path.write_text(f"{self.uuid} {secret}\n")
        path.chmod(0o600)

    def apt_get(self, *args, sandbox=None, apt=None):
        """apt-get on the state root's APT tree (or apt) only: no system
        sources, keys or credentials, its state and cache in the test's
        folder. With a sandbox user, APT fetches and checks signatures as that
        user, its state and cache in a folder that user can reach."""
        apt = apt or self.apt
        top = self.dir
        if sandbox:
            top = Path(tempfile.mkdtemp(prefix="kelmo-apt-sandbox-"))
            self.addCleanup(shutil.rmtree, top, True)
            top.chmod(0o755)
        state, cache = top / "apt-state", top / "apt-cache"
        for folder in (state / "lists" / "partial", cache / "archives" / "partial", self.dir / "no-keys"):
            folder.mkdir(parents=True, exist_ok=True)
        (state / "status").touch()
        options = {
            "Dir::Etc::SourceList": "/dev/null",
            "Dir::Etc::SourceParts": apt / "sources.list.d",
            "Dir::Etc::netrc": "/dev/null",
            "Dir::Etc::netrcparts": apt / "auth.conf.d",
            "Dir::Etc::Trusted": "/dev/null",
            "Dir::Etc::TrustedParts": self.dir / "no-keys",
            "Dir::Etc::Preferences": "/dev/null",
            "Dir::Etc::PreferencesParts": self.dir / "no-keys",
            "Dir::State": state,
            "Dir::State::status": state / "status",
            "Dir::Cache": cache,
            "Dir::Log": self.dir,
            "APT::Architecture": self.arch,
            "APT::Architectures": self.arch,
            "APT::Sandbox::User": sandbox or ("root" if os.geteuid() == 0 else os.environ.get("USER", "nobody")),
            "Debug::NoLocking": "true",
            "Acquire::Retries": "0",
            "Acquire::http::Timeout": "20",
            "Acquire::http::Proxy": "DIRECT",
            "Acquire::Languages": "none",
        }
        command = ["apt-get", "-q"]
        for name, value in options.items():
            command += ["-o", f"{name}={value}"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("APT_") and "proxy" not in k.lower()}
        env["APT_CONFIG"] = "/dev/null"
        return subprocess.run(command + list(args), capture_output=True, text=True, timeout=120, env=env)

    def fetched(self, since):
        return [path for path, _ in self.server.requests[since:]]

    def test_update_and_download_then_disable_and_unregister(self):
        self.run_tool("repos", "-e", "kelmo-test")
        sources = self.apt / "sources.list.d" / "kelmo-kelmo-test.sources"
        credentials = self.apt / "auth.conf.d" / "kelmo-subscription.conf"
        # Under the 0700 state root the key goes into the sources file.
        self.assertIn("Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n", sources.read_text())
        self.assertEqual(stat.S_IMODE(sources.stat().st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(credentials.stat().st_mode), 0o600)
        self.assertEqual(credentials.read_text(), (
            "# Credentials of the subscription's repositories, written by kelmo-subscription.\n"
            f"machine http://127.0.0.1:{self.server.port}/os login {self.uuid} password {self.secret}\n"))

        update = self.apt_get("update")
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        self.assertIn(("/os/dists/kelmo3/InRelease", 200), self.server.requests)
        download = self.apt_get("install", "-y", "--download-only", PACKAGE)
        self.assertEqual(download.returncode, 0, download.stdout + download.stderr)
        self.assertTrue((self.dir / "apt-cache" / "archives" / f"{PACKAGE}_1.0_all.deb").is_file())

        self.run_tool("repos", "-d", "kelmo-test")
        self.assertFalse(credentials.exists())
        before = len(self.server.requests)
        update = self.apt_get("update")
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        self.assertEqual(self.fetched(before), [])

        self.run_tool("repos", "-e", "kelmo-test")
        self.assertTrue(credentials.exists())
        self.run_tool("unregister")
        self.assertFalse(credentials.exists())
        self.assertIn("Enabled: no\n", sources.read_text())
        before = len(self.server.requests)
        update = self.apt_get("update")
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        self.assertEqual(self.fetched(before), [])

    @unittest.skipUnless(os.geteuid() == 0, "APT drops to its sandbox user only when run as root")
    def test_apt_checks_the_key_as_its_sandbox_user_wherever_the_tree_is(self):
        try:
            import pwd
            pwd.getpwnam("_apt")
        except KeyError:
            self.skipTest("there is no _apt user")
        # (name, repos.apt_root or None for the tree under the 0700 state
        # root, whether the key is a keyring file there)
        reachable = Path(tempfile.mkdtemp(prefix="kelmo-apt-root-"))
        self.addCleanup(shutil.rmtree, reachable, True)
        reachable.chmod(0o755)
        cases = [("under the state root", None, False), ("a folder _apt can reach", reachable, True)]

        def check(case):
            _, apt_root, keyring_file = case
            if apt_root:
                self.run_tool("config", "-s", f"repos.apt_root={apt_root}")
            apt = (apt_root or self.root / "apt") / "etc" / "apt"
            self.run_tool("repos", "-e", "kelmo-test")
            keyring = apt / "keyrings" / "kelmo-kelmo-test.asc"
            sources = (apt / "sources.list.d" / "kelmo-kelmo-test.sources").read_text()
            self.assertEqual(keyring.exists(), keyring_file)
            if keyring_file:
                self.assertIn(f"Signed-By: {keyring}\n", sources)
                self.assertEqual(stat.S_IMODE(keyring.stat().st_mode), 0o644)
            update = self.apt_get("update", sandbox="_apt", apt=apt)
            self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
            self.assertNotIn("NO_PUBKEY", update.stdout + update.stderr)
            self.assertNotIn("unsandboxed", update.stdout + update.stderr)
            self.run_tool("repos", "-d", "kelmo-test")

        self.check_cases(cases, check)

    def test_wrong_credentials_get_the_mirrors_401(self):
        self.write_credentials("0" * 64)
        self.run_tool("repos", "-e", "kelmo-test")
        update = self.apt_get("update")
        self.assertEqual(update.returncode, 100, update.stdout + update.stderr)
        self.assertIn("401  Unauthorized", update.stdout + update.stderr)
        self.assertIn(("/os/dists/kelmo3/InRelease", 401), self.server.requests)
        self.assertNotIn(("/os/dists/kelmo3/InRelease", 200), self.server.requests)

    def test_a_repository_the_server_does_not_offer_gets_the_mirrors_403(self):
        self.run_tool("repos", "-e", "kelmo-test")
        # The mirror's check now names a repository the catalogue does not grant.
        self.server.locations["/os/"] = "kelmo-not-offered"
        update = self.apt_get("update")
        self.assertEqual(update.returncode, 100, update.stdout + update.stderr)
        self.assertIn("403  Forbidden", update.stdout + update.stderr)
        self.assertIn(("/os/dists/kelmo3/InRelease", 403), self.server.requests)

    def test_a_key_that_did_not_sign_the_release_is_refused(self):
        self.run_tool("repos", "-e", "kelmo-wrong-key")
        update = self.apt_get("update")
        self.assertEqual(update.returncode, 100, update.stdout + update.stderr)
        self.assertIn(("/other/dists/kelmo3/InRelease", 200), self.server.requests)
        self.assertIn("NO_PUBKEY", update.stdout + update.stderr)
        self.assertIn("is not signed", update.stdout + update.stderr)


if __name__ == "__main__":
    unittest.main()
