"""An empty user name or password is refused by the service library before
any request: a script in JSON mode (which never prompts) or an empty line on
standard input must not cost a login attempt at the license server, whose
slowdown would then hold back the real registration."""
import json
import tempfile
import unittest
from pathlib import Path

import e2e

try:  # the license server's harness comes with the server
    from license_server import LicenseServer
except ImportError:
    LicenseServer = None


@unittest.skipUnless(LicenseServer, "the license server and its test harness are not in this tree")
class EmptyCredentials(unittest.TestCase):
    def setUp(self):
        self.server = LicenseServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        folder = tempfile.TemporaryDirectory(prefix="kelmo-empty-credentials-")
        self.addCleanup(folder.cleanup)
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(Path(folder.name) / "root")}

    def run_tool(self, args, stdin=b"", env=None):
        return e2e.run(args, stdin=stdin, library="local", env={**self.env, **(env or {})})

    def test_refused_without_asking_the_server(self):
        url = self.server.url
        cases = [
            # (what, arguments, standard input, the message)
            ("JSON mode, no password", ["-j", "register", "-u", "demo", "-s", url], b"",
             "A password is needed to register"),
            ("JSON mode, password on a pipe is not read", ["-j", "register", "-u", "demo", "-s", url],
             b"demo-password\n", "A password is needed to register"),
            ("JSON mode, empty -p", ["-j", "register", "-u", "demo", "-p", "", "-s", url], b"",
             "A password is needed to register"),
            ("JSON mode, no user", ["-j", "register", "-p", "demo-password", "-s", url], b"",
             "A user name is needed to register"),
            ("text mode, empty lines", ["register", "-s", url], b"\n\n", "A user name is needed to register"),
            ("text mode, empty password line", ["register", "-u", "demo", "-s", url], b"\n",
             "A password is needed to register"),
        ]
        for what, args, stdin, message in cases:
            with self.subTest(what):
                result = self.run_tool(args, stdin)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                if args[0] == "-j":
                    document = json.loads(result.stdout.splitlines()[0])["ClientStatus"]
                    self.assertEqual(document["message"], message, result.stdout)
                else:
                    self.assertIn(f"Message: {message}\n", result.stdout)
        # Not one attempt reached the server: no failed login is logged, and
        # the right password registers at once (no slowdown).
        self.assertNotIn("failed login", self.server.log_text())
        result = self.run_tool(["-j", "register", "-u", "demo", "-p", "demo-password", "-s", url])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("registered machine", self.server.log_text())

    def test_the_refusal_is_translated(self):
        from test_translation import GERMAN_LOCALE, _german_locale_environment
        env = {**_german_locale_environment(), "LC_ALL": GERMAN_LOCALE}
        result = self.run_tool(["register", "-u", "demo", "-s", self.server.url], stdin=b"\n", env=env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Zum Registrieren wird ein Passwort benötigt", result.stdout)


if __name__ == "__main__":
    unittest.main()
