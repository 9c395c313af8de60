"""End-to-end tests of "repos" on the scripted service: listings, switching one or all, the certificate."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT, QUIET, RULE, TOOL, Case, assert_output, check_case, doc, lines, verbose_calls

AVAILABLE, ENABLED, DISABLED, LOCAL = range(4)
ENABLE, DISABLE = range(2)


REPOS = {
    "main": {"url": "http://repo/main", "isEnabled": 1, "suite": "stable", "components": ["main", "contrib"],
             "options": {"arch": ["arm64", "amd64"], "trusted": []}},
    "extra": {"url": "http://repo/extra", "isEnabled": -1},
    "old": {"isEnabled": 0, "suite": "old"},
    "odd": {"isEnabled": 7},
}
WITH_STATE = lines("extra: Not added", "main: Enabled", "odd: Unknown", "old: Disabled")
NAMES_ONLY = lines("extra", "main", "odd", "old")


class Listings(E2ETestCase):
    """The four listings: heading and entries, a notice when empty, status 1 unless something is listed."""

    LISTINGS = [
        # name, args, list type, heading, entries, notice
        ("local, repos alone", ["repos"], LOCAL, "Local repositories:", WITH_STATE, "There are no local repositories"),
        ("local, -l", ["repos", "-l"], LOCAL, "Local repositories:", WITH_STATE, "There are no local repositories"),
        ("local, empty -e value", ["repos", "-e", ""], LOCAL, "Local repositories:", WITH_STATE,
         "There are no local repositories"),
        ("available", ["repos", "-l", "-a"], AVAILABLE, "Available repositories:", WITH_STATE,
         "There are no available repositories"),
        ("enabled", ["repos", "--list", "--enabled"], ENABLED, "Enabled repositories:", NAMES_ONLY,
         "There are no enabled repositories"),
        ("disabled", ["repos", "--disabled", "-l"], DISABLED, "Disabled repositories:", NAMES_ONLY,
         "There are no disabled repositories"),
    ]

    def test_text(self):
        def check(case):
            _, args, list_type, heading, entries, notice = case
            calls = QUIET + [("reposStatus", [list_type])]
            listed = run(args, script={"reposStatus": [{"code": 0, "message": "not shown", "repos": REPOS}]})
            self.assertRun(listed, status=0, stdout=lines(heading) + entries, stderr="", calls=calls)
            empty = run(args, script={"reposStatus": [{"code": 0, "message": "not shown"}]})
            self.assertRun(empty, status=1, stdout="", stderr=lines(notice), calls=calls)
            # A failed listing shows the service's message alone, without the tool's prefix.
            failed = run(args, script={"reposStatus": [{"code": 2, "message": "no {network}", "repos": REPOS}]})
            self.assertRun(failed, status=1, stdout="", stderr="no {network}\n", calls=calls)

        self.check_cases(self.LISTINGS, check)

    def test_json(self):
        def check(case):
            _, args, list_type, *_ = case
            calls = QUIET + [("reposStatus", [list_type])]
            answers = [
                ({"code": 0, "repos": REPOS, "parameters": {"k": "v"}}, 0),
                ({"code": 0}, 1),  # an empty listing fails even when the service succeeded
                ({"code": 5, "message": "m", "repos": REPOS}, 1),
            ]
            for answer, status in answers:
                assert_output(self, run(args + ["-j"], script={"reposStatus": [answer]}), [doc("ReposStatus")],
                              status=status, stderr="", calls=calls)

        self.check_cases(self.LISTINGS, check)

    def test_json_literally(self):
        # The golden repository status and repository information.
        answer = {"repos": {"r": {"url": "u", "isEnabled": -1, "suite": "s", "components": ["b", "a"],
                                  "options": {"o": []}}, "q": {}}}
        self.assertRun(run(["-j", "repos"], script={"reposStatus": [answer]}), status=0, stderr="", stdout=(
            '{"errorCode":0,"message":"","parameters":null,"repos":['
            '{"components":null,"isEnabled":0,"name":"q","options":null,"suite":"","type":"RepoInfo","url":""},'
            '{"components":["a","b"],"isEnabled":-1,"name":"r","options":{"o":[]},"suite":"s","type":"RepoInfo",'
            '"url":"u"}],"type":"ReposStatus"}\n'))

    def test_flags_after_the_name(self):
        assert_output(self, run(["repos", "-l", "-v", "-j"], script={"reposStatus": [{"repos": REPOS}]}),
                      [doc("ReposStatus")], status=0, stderr="",
                      calls=verbose_calls(True, True) + [("reposStatus", [LOCAL])])


class SwitchOne(E2ETestCase):
    """-e and -d: one reposCommand; the service's code is the exit status."""

    DONE = {"code": 0, "repos": {"main": REPOS["main"]}}
    REFUSED = {"code": 3, "message": "unknown {repo}", "repos": {"main": {}}}

    def test_switch(self):
        cases = [
            Case("enable", ["repos", "-e", "main"], {"reposCommand": [self.DONE]}, lines("Repository main was enabled"),
                 "", 0, [("reposCommand", ["main", ENABLE])]),
            Case("disable", ["repos", "--disable", "main"], {"reposCommand": [self.DONE]},
                 lines("Repository main was disabled"), "", 0, [("reposCommand", ["main", DISABLE])]),
            Case("enable refused", ["repos", "--enable", "main"], {"reposCommand": [self.REFUSED]}, "",
                 "Error to enable repository main: unknown {repo}\n", 3, [("reposCommand", ["main", ENABLE])]),
            Case("disable refused", ["repos", "-d", "main"], {"reposCommand": [self.REFUSED]}, "",
                 "Error to disable repository main: unknown {repo}\n", 3, [("reposCommand", ["main", DISABLE])]),
            Case("JSON", ["repos", "-j", "-e", "main"], {"reposCommand": [self.DONE]}, [doc("ReposStatus")], "", 0,
                 [("reposCommand", ["main", ENABLE])]),
            Case("JSON refused", ["-j", "repos", "-d", "main"], {"reposCommand": [self.REFUSED]},
                 [doc("ReposStatus")], "", 3, [("reposCommand", ["main", DISABLE])]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class SwitchAll(E2ETestCase):
    """-n and -i: the local list first, then one reposCommand per name in name order, every one tried."""

    LOCAL_LIST = {"code": 0, "repos": {"b": {"isEnabled": 0}, "a": {"isEnabled": 1}}}
    A_DONE = {"code": 0, "repos": {"a": {}}}
    A_FAILED = {"code": 2, "message": "locked", "repos": {"a": {}}}
    B_DONE = {"code": 0, "repos": {"b": {}}}
    B_FAILED = {"code": 1, "message": "no such file", "repos": {"b": {}}}  # the local service's code

    def test_switch_all(self):
        listing = [("reposStatus", [LOCAL])]
        cases = [
            Case("enable all", ["repos", "-n"], {"reposStatus": [self.LOCAL_LIST],
                                                  "reposCommand": [self.A_DONE, self.B_DONE]},
                 lines("Repository a was enabled", "Repository b was enabled"), "", 0,
                 listing + [("reposCommand", ["a", ENABLE]), ("reposCommand", ["b", ENABLE])]),
            Case("disable all, the first refused", ["repos", "--disable-all"],
                 {"reposStatus": [self.LOCAL_LIST], "reposCommand": [self.A_FAILED, self.B_DONE]},
                 lines("Repository b was disabled"), "Error to disable repository a: locked\n", 1,
                 listing + [("reposCommand", ["a", DISABLE]), ("reposCommand", ["b", DISABLE])]),
            Case("enable all, the last refused with code 1", ["repos", "-n"],
                 {"reposStatus": [self.LOCAL_LIST], "reposCommand": [self.A_DONE, self.B_FAILED]},
                 lines("Repository a was enabled"), "Error to enable repository b: no such file\n", 1,
                 listing + [("reposCommand", ["a", ENABLE]), ("reposCommand", ["b", ENABLE])]),
            Case("no repositories", ["repos", "--enable-all"], {"reposStatus": [{"code": 0, "message": "m"}]}, "",
                 TOOL + "There are no repositories available\n", 2, listing),
            Case("listing fails", ["repos", "-i"],
                 {"reposStatus": [{"code": 5, "message": "cannot read", "repos": {"a": {}}}]}, "",
                 TOOL + "cannot read\n", 2, listing),
            # The golden result list: one status per name, in call order.
            Case("JSON", ["repos", "-j", "-i"],
                 {"reposStatus": [self.LOCAL_LIST], "reposCommand": [self.A_FAILED, self.B_DONE]},
                 '[{"errorCode":2,"message":"locked","parameters":null,"repos":[{"components":null,"isEnabled":0,'
                 '"name":"a","options":null,"suite":"","type":"RepoInfo","url":""}],"type":"ReposStatus"},'
                 '{"errorCode":0,"message":"","parameters":null,"repos":[{"components":null,"isEnabled":0,'
                 '"name":"b","options":null,"suite":"","type":"RepoInfo","url":""}],"type":"ReposStatus"}]\n', "", 1,
                 listing + [("reposCommand", ["a", DISABLE]), ("reposCommand", ["b", DISABLE])]),
            Case("JSON, no repositories", ["-j", "repos", "-n"], {},
                 [doc("Error", errorCode=2, message="There are no repositories available")], "", 2, listing),
            Case("JSON, listing fails", ["repos", "-n", "-j"], {"reposStatus": [{"code": 1, "message": "gone"}]},
                 [doc("Error", errorCode=2, message="gone")], "", 2, listing),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class UpdateCertificate(E2ETestCase):
    """-u: reposGetCertificate; the service's code is the exit status."""

    def test_update(self):
        cases = [
            Case("renewed", ["repos", "-u"], {"reposGetCertificate": [{"code": 0, "repos": REPOS}]},
                 lines("Repository status: Ok") + RULE + WITH_STATE, "", 0, [("reposGetCertificate", [])]),
            Case("renewed, no repositories", ["repos", "--update-cert"], {}, lines("Repository status: Ok"), "", 0,
                 [("reposGetCertificate", [])]),
            Case("failed", ["repos", "-u"], {"reposGetCertificate": [{"code": 4, "message": "expired"}]},
                 lines("Message: expired", "Repository status: Error"), "", 4, [("reposGetCertificate", [])]),
            Case("JSON", ["repos", "-u", "-j"], {"reposGetCertificate": [{"code": 4, "message": "expired"}]},
                 [doc("ReposStatus")], "", 4, [("reposGetCertificate", [])]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class ReposCommandLine(E2ETestCase):
    """Command-line errors of "repos": the library's message and code, no call."""

    def test_errors(self):
        cases = [
            ("available without -l", ["repos", "-a"], 107, "--available requires --list\n"),
            ("enabled without -l", ["repos", "--enabled"], 107, "--enabled requires --list\n"),
            ("disabled without -l", ["repos", "-j", "--disabled"], 107, "--disabled requires --list\n"),
            ("enable and disable", ["repos", "-e", "a", "-d", "b"], 108, "--enable excludes --disable\n"),
            ("enable all and disable all", ["repos", "-i", "-n"], 108, "--enable-all excludes --disable-all\n"),
            ("update and list", ["repos", "-u", "-l"], 108, "--list excludes --update-cert\n"),
            ("two filters", ["repos", "-l", "-a", "--enabled"], 108, "--available excludes --enabled\n"),
            ("enable without a value", ["repos", "-e"], 114, "--enable: 1 required REPO missing\n"),
            ("disable twice", ["repos", "-d", "a", "-d", "b"], 114, "--disable: At Most 1 required but received 2\n"),
        ]

        def check(case):
            _, args, status, message = case
            self.assertRun(run(args, script={"reposStatus": [{"repos": REPOS}]}), status=status, stdout="",
                           stderr=message + HINT, calls=[])

        self.check_cases(cases, check)


if __name__ == "__main__":
    unittest.main()
