"""End-to-end tests of "register" and "unregister" on the scripted service, credentials from options and pipes."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT, QUIET, RULE, Case, assert_output, check_case, doc, lines


REGISTERED = {"code": 0, "parameters": {"uuid": "u-1"}}
REGISTERED_TEXT = lines("Registration status: Registered", "Client ID: u-1")
REFUSED = {"code": 2, "message": "bad credentials"}
REFUSED_TEXT = lines("Message: bad credentials", "Registration status: Unknown")
NOT_REGISTERED = {"code": 1, "message": "not shown"}
NOT_REGISTERED_TEXT = lines("Registration status: Not registered")

CERT_OK = {"code": 0, "repos": {
    "main": {"url": "http://repo/main", "isEnabled": 1, "suite": "stable", "components": ["main", "contrib"],
             "options": {"arch": ["amd64", "arm64"], "trusted": []}},
    "extra": {"isEnabled": -1}}}
CERT_OK_TEXT = lines("Repository status: Ok") + RULE + lines("extra: Not added", "main: Enabled")
CERT_EMPTY = {"code": 0}
CERT_EMPTY_TEXT = lines("Repository status: Ok")
CERT_FAILED = {"code": 3, "message": "no certificate", "repos": {"main": {"isEnabled": 0}}}
CERT_FAILED_TEXT = lines("Message: no certificate", "Repository status: Error") + RULE + lines("main: Disabled")

AUTO_ALL = {"code": 0, "attachResults": [{"code": 0, "activatedProductIds": ["2", "10"]},
                                         {"code": 2, "message": "pool gone"}]}
AUTO_ALL_TEXT = (RULE + lines("Auto attach status: All products activated", "Message: ") + RULE
                 + lines("Attach status: Attached", "Activated Products: 10,2") + RULE
                 + lines("Message: pool gone", "Attach status: Unknown"))
AUTO_PARTIAL = {"code": 1, "message": "1 left", "attachResults": [{"code": 1, "activatedProductIds": ["3"]}]}
AUTO_PARTIAL_TEXT = (RULE + lines("Auto attach status: Not all products activated", "Message: 1 left") + RULE
                     + lines("Attach status: Not attached"))
AUTO_NO_PRODUCTS = {"code": 2}
AUTO_NO_PRODUCTS_TEXT = RULE + lines("Auto attach status: No installed products", "Message: ")
AUTO_NO_POOLS = {"code": 3, "message": "none"}
AUTO_NO_POOLS_TEXT = RULE + lines("Auto attach status: No available pools", "Message: none")


def registration(client=None, auto_attach=None, certificate=None):
    """The registration document as a list of one Doc: each status member of
    its type with the members given, or null where None is given."""

    def status(kind, members):
        return None if members is None else doc(kind, **members)

    return [doc("Registration", ClientStatus=status("ClientStatus", client or {}),
                AutoAttachStatus=status("AutoAttachStatus", auto_attach),
                ReposStatus=status("ReposStatus", certificate))]


def register_call(user="demo", password="pw", url="", org="", force=False):
    return ("registerClient", [user, password, url, org, force])


class RegisterWithOptions(E2ETestCase):
    """ "register" with both credentials given: nothing is asked."""

    def test_text(self):
        base = ["register", "-u", "demo", "-p", "pw"]
        cert = ("reposGetCertificate", [])
        auto = ("autoAttach", [])
        cases = [
            Case("registered", base, {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_OK]},
                 REGISTERED_TEXT + RULE + CERT_OK_TEXT, "", 0, [register_call(), cert]),
            Case("every option, short names", base + ["-o", "Org", "-s", "https://lic.example", "-f"],
                 {"registerClient": [REGISTERED]}, REGISTERED_TEXT + RULE + CERT_EMPTY_TEXT, "", 0,
                 [register_call(url="https://lic.example", org="Org", force=True), cert]),
            Case("every option, long names",
                 ["register", "--username", "u s", "--password", "p w", "--organization", "O",
                  "--server-url", "U", "--force"],
                 {"registerClient": [REGISTERED]}, REGISTERED_TEXT + RULE + CERT_EMPTY_TEXT, "", 0,
                 [register_call("u s", "p w", "U", "O", True), cert]),
            Case("certificate failure keeps the status", base,
                 {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_FAILED]},
                 REGISTERED_TEXT + RULE + CERT_FAILED_TEXT, "", 0, [register_call(), cert]),
            Case("auto-attach, all activated", base + ["-a"],
                 {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_OK], "autoAttach": [AUTO_ALL]},
                 REGISTERED_TEXT + AUTO_ALL_TEXT + RULE + CERT_OK_TEXT, "", 0, [register_call(), cert, auto]),
            Case("auto-attach with a certificate failure", base + ["--auto-attach"],
                 {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_FAILED], "autoAttach": [AUTO_ALL]},
                 REGISTERED_TEXT + AUTO_ALL_TEXT + RULE + CERT_FAILED_TEXT, "", 0, [register_call(), cert, auto]),
            Case("auto-attach, not all activated", base + ["-a"],
                 {"registerClient": [REGISTERED], "autoAttach": [AUTO_PARTIAL]},
                 REGISTERED_TEXT + AUTO_PARTIAL_TEXT + RULE + CERT_EMPTY_TEXT, "", 1, [register_call(), cert, auto]),
            Case("auto-attach, no installed products", base + ["-a"],
                 {"registerClient": [REGISTERED], "autoAttach": [AUTO_NO_PRODUCTS]},
                 REGISTERED_TEXT + AUTO_NO_PRODUCTS_TEXT + RULE + CERT_EMPTY_TEXT, "", 1,
                 [register_call(), cert, auto]),
            Case("auto-attach, no available pools", base + ["-a"],
                 {"registerClient": [REGISTERED], "autoAttach": [AUTO_NO_POOLS]},
                 REGISTERED_TEXT + AUTO_NO_POOLS_TEXT + RULE + CERT_EMPTY_TEXT, "", 1, [register_call(), cert, auto]),
            Case("refused: no further call", base + ["-a"],
                 {"registerClient": [REFUSED], "reposGetCertificate": [CERT_OK], "autoAttach": [AUTO_ALL]},
                 REFUSED_TEXT, "", 1, [register_call()]),
            Case("not registered: no further call", base + ["-a"], {"registerClient": [NOT_REGISTERED]},
                 NOT_REGISTERED_TEXT, "", 1, [register_call()]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_json(self):
        base = ["-j", "register", "-u", "demo", "-p", "pw"]
        cases = [
            Case("registered", base, {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_OK]},
                 registration(certificate={"errorCode": 0}), "", 0, [register_call(), ("reposGetCertificate", [])]),
            # Each answer in its member: told apart by their codes.
            Case("auto-attach", base + ["-a"],
                 {"registerClient": [REGISTERED], "reposGetCertificate": [CERT_FAILED], "autoAttach": [AUTO_PARTIAL]},
                 registration({"errorCode": 0}, {"errorCode": 1}, {"errorCode": 3}), "", 1,
                 [register_call(), ("reposGetCertificate", []), ("autoAttach", [])]),
            Case("refused", base + ["-a"], {"registerClient": [REFUSED]}, registration({"errorCode": 2}), "", 1,
                 [register_call()]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_json_document_literally(self):
        # The golden registration and auto-attach statuses.
        result = run(["register", "-j", "-u", "demo", "-p", "pw", "-a"],
                     script={"registerClient": [{"code": 0}], "reposGetCertificate": [{"code": 0}],
                             "autoAttach": [{"code": 0, "attachResults": [{"code": 0}]}]})
        self.assertRun(result, status=0, stderr="", stdout=(
            '{"AutoAttachStatus":{"attachResults":[{"activatedProductIds":[],"errorCode":0,"message":"",'
            '"parameters":null,"type":"AttachStatus"}],"errorCode":0,"message":"","parameters":null,'
            '"type":"AutoAttachStatus"},"ClientStatus":{"errorCode":0,"message":"","parameters":null,'
            '"type":"ClientStatus"},"ReposStatus":{"errorCode":0,"message":"","parameters":null,"repos":[],'
            '"type":"ReposStatus"}}\n'))
        result = run(["register", "-j", "-u", "demo", "-p", "pw"], script={"registerClient": [{"code": 1}]})
        assert_output(self, result, registration({"errorCode": 1}), status=1, stderr="")


class RegisterAsking(E2ETestCase):
    """Credentials not given as options: asked for in text mode, never in JSON mode."""

    SCRIPT = {"registerClient": [REGISTERED]}
    RESULT_TEXT = REGISTERED_TEXT + RULE + CERT_EMPTY_TEXT

    def test_json_mode_asks_nothing(self):
        cases = [
            ("no credentials", ["-j", "register"], "", ""),
            ("only a user name", ["register", "-j", "-u", "demo"], "demo", ""),
            ("only a password", ["register", "-p", "pw", "--json"], "", "pw"),
        ]

        def check(case):
            _, args, user, password = case
            result = run(args, script=self.SCRIPT, stdin=b"typed\nsecret\n")
            assert_output(self, result, registration(certificate={}), status=0, stderr="",
                          calls=QUIET + [register_call(user, password), ("reposGetCertificate", [])])

        self.check_cases(cases, check)

    def test_credentials_from_a_pipe(self):
        cases = [
            # name, args, stdin, what the prompts and the echo show, user, password
            ("both asked", ["register"], b"demo\nsecret\n", "Username: Password: ******\n", "demo", "secret"),
            ("only the password", ["register", "-u", "given"], b"secret\n", "Password: ******\n",
             "given", "secret"),
            ("only the user name", ["register", "-p", "given"], b"demo\nrest\n", "Username: ", "demo", "given"),
            ("empty lines", ["register"], b"\n\n", "Username: Password: \n", "", ""),
            ("end of input at once", ["register"], b"", "Username: Password: \n", "", ""),
            ("end of input ends the password", ["register"], b"demo\nsecret", "Username: Password: ******\n",
             "demo", "secret"),
            ("several bytes per character", ["register", "-u", "demo"], "пароль\n".encode(),
             "Password: " + "*" * 12 + "\n", "demo", "пароль"),
            # DEL erases one byte (nothing when the entry is empty), a backspace
            # byte is kept, a NUL ends the entry like a line end.
            ("erasing and control bytes", ["register", "-u", "demo"], b"ab\x7f\x7f\x7fc\x08d\x00rest\n",
             "Password: **\b \b\b \b***\n", "demo", "c\bd"),
            ("blanks are kept", ["register", "-u", "demo"], b" p w \n", "Password: *****\n", "demo", " p w "),
        ]

        def check(case):
            _, args, stdin, dialogue, user, password = case
            result = run(args, script=self.SCRIPT, stdin=stdin)
            self.assertRun(result, status=0, stderr="", stdout=dialogue + self.RESULT_TEXT,
                           calls=QUIET + [register_call(user, password), ("reposGetCertificate", [])])
            if password:
                self.assertNotIn(password.encode(), result.stdout_bytes + result.stderr_bytes)

        self.check_cases(cases, check)


class Unregister(E2ETestCase):
    """ "unregister": status 0 only when the service answers NotRegistered (1)."""

    def test_unregister(self):
        cases = [
            ("unregistered", [], {"code": 1, "message": "bye"}, NOT_REGISTERED_TEXT, 0, ""),
            ("server url passed", ["-s", "https://lic.example"], {"code": 1}, NOT_REGISTERED_TEXT, 0,
             "https://lic.example"),
            ("long option", ["--server-url", "u"], {"code": 1}, NOT_REGISTERED_TEXT, 0, "u"),
            ("still registered", [], REGISTERED, REGISTERED_TEXT, 1, ""),
            ("error", [], {"code": 2, "message": "busy"}, lines("Message: busy", "Registration status: Unknown"), 1,
             ""),
        ]

        def check(case):
            _, extra, answer, text, status, url = case
            calls = QUIET + [("unregisterClient", [url])]
            self.assertRun(run(["unregister"] + extra, script={"unregisterClient": [answer]}), status=status,
                           stdout=text, stderr="", calls=calls)
            assert_output(self, run(["unregister", "-j"] + extra, script={"unregisterClient": [answer]}),
                          [doc("ClientStatus")], status=status, stderr="", calls=calls)

        self.check_cases(cases, check)


class RegistrationCommandLine(E2ETestCase):
    """Command-line errors of both subcommands: the library's message and code, no call."""

    def test_errors(self):
        cases = [
            ("user name twice", ["register", "-u", "a", "-u", "b"], 114,
             "--username: At Most 1 required but received 2\n"),
            ("password without a value", ["register", "-u", "a", "-p"], 114, "--password: 1 required PASSWD missing\n"),
            ("server url without a value", ["unregister", "-s"], 114, "--server-url: 1 required URL missing\n"),
        ]

        def check(case):
            _, args, status, message = case
            self.assertRun(run(args, stdin=b"demo\npw\n"), status=status, stdout="", stderr=message + HINT, calls=[])

        self.check_cases(cases, check)

    def test_left_over_words(self):
        # Found after the subcommand's parse-complete callback: one logVerbose, no command.
        cases = [
            ("left-over word", ["register", "-u", "a", "extra"], "The following argument was not expected: extra\n"),
            ("version after the name", ["unregister", "-V"], "The following argument was not expected: -V\n"),
        ]

        def check(case):
            _, args, message = case
            self.assertRun(run(args, stdin=b"demo\npw\n"), status=109, stdout="", stderr=message + HINT,
                           calls=[("logVerbose", [False])])

        self.check_cases(cases, check)


if __name__ == "__main__":
    unittest.main()
