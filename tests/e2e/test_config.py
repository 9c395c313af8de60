"""End-to-end tests of "config" on the scripted service: list, get, set with its commit, validate."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT, QUIET, TOOL, Case, check_case, doc, verbose_calls

SET, GET, COMMIT, LIST, VALIDATE = range(5)


def config_call(command, section="", key="", value=""):
    return ("config", [command, [section, key], value])


def config_case(name, args, answers, stdout, stderr, status, calls):
    """A row whose script holds only the config answers, in call order."""
    return Case(name, args, {"config": answers} if answers else {}, stdout, stderr, status, calls)


SETTINGS = [["net", "timeout", "30"], ["main", "server", "abc"], ["main", "quote", 'a"b']]
SETTINGS_TEXT = 'main.quote="a"b"\nmain.server="abc"\nnet.timeout="30"\n'


class ListAndValidate(E2ETestCase):
    """List and Validate send the empty pair and value; their code is the exit status."""

    def test_list(self):
        cases = [
            config_case("list", ["config", "-l"], [{"code": 0, "values": SETTINGS}], SETTINGS_TEXT, "", 0,
                        [config_call(LIST)]),
            config_case("only -j lists", ["config", "-j"], [{"code": 0, "values": SETTINGS}], [doc("ConfigStatus")],
                        "", 0, [config_call(LIST)]),
            config_case("empty list", ["config", "--list"], [], "", "", 0, [config_call(LIST)]),
            config_case("failure: settings, then the message", ["config", "-l"],
                        [{"code": 2, "message": "unreadable {file}", "values": [["a", "b", "c"]]}], 'a.b="c"\n',
                        "unreadable {file}\n", 2, [config_call(LIST)]),
            config_case("failure in JSON", ["-j", "config", "-l"], [{"code": 3, "message": "m", "value": "v"}],
                        [doc("ConfigStatus")], "", 3, [config_call(LIST)]),
            # Two settings that join to one name: both lines in text, one member in JSON (the later one).
            config_case("joined names collide", ["config", "-l"], [{"values": [["a.b", "c", "1"], ["a", "b.c", "2"]]}],
                        'a.b.c="2"\na.b.c="1"\n', "", 0, [config_call(LIST)]),
            config_case("joined names collide in JSON", ["config", "-l", "-j"],
                        [{"values": [["a.b", "c", "1"], ["a", "b.c", "2"]]}],
                        [doc("ConfigStatus", values={"a.b.c": "1"})], "", 0, [config_call(LIST)]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_only_verbose_lists(self):
        script = {"config": [{"code": 0, "values": SETTINGS}]}
        self.assertRun(run(["config", "-v"], script=script), status=0, stdout=SETTINGS_TEXT, stderr="",
                       calls=verbose_calls(True, True) + [config_call(LIST)])
        self.assertRun(run(["-v", "config", "-l"], script=script), status=0, stdout=SETTINGS_TEXT, stderr="",
                       calls=verbose_calls(False, True) + [config_call(LIST)])

    def test_validate(self):
        cases = [
            config_case("invalid: message, then the settings, all on standard error", ["config", "-a"],
                        [{"code": 1, "message": "bad line 3", "values": SETTINGS}], "",
                        "bad line 3\n" + SETTINGS_TEXT, 1, [config_call(VALIDATE)]),
            config_case("valid, empty message", ["config", "--validate"], [{"code": 0}], "", "\n", 0,
                        [config_call(VALIDATE)]),
            config_case("JSON", ["config", "-a", "-j"], [{"code": 1, "message": "bad", "values": [["a", "b", "c"]]}],
                        [doc("ConfigStatus")], "", 1, [config_call(VALIDATE)]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class Get(E2ETestCase):
    """ "-g": one Get per well-formed item, with an empty value; every item tried."""

    def test_get(self):
        cases = [
            config_case("two keys in order", ["config", "-g", "net.timeout", "main.server"],
                        [{"value": "30"}, {"value": "abc"}], 'net.timeout="30"\nmain.server="abc"\n', "", 0,
                        [config_call(GET, "net", "timeout"), config_call(GET, "main", "server")]),
            config_case("repeated option", ["config", "-g", "a.b", "--get", "c.d"], [{"value": "1"}, {"value": "2"}],
                        'a.b="1"\nc.d="2"\n', "", 0, [config_call(GET, "a", "b"), config_call(GET, "c", "d")]),
            config_case("blanks trimmed, further dots in the key", ["config", "-g", " main . server.url \t"],
                        [{"value": " v "}], 'main.server.url=" v "\n', "", 0, [config_call(GET, "main", "server.url")]),
            config_case("malformed: a value", ["config", "-g", "a.b=c"], [], "", TOOL + 'Incorrect option "a.b=c"\n', 1,
                        []),
            config_case("malformed: no dot, empty section, empty key", ["config", "-g", "ab", ".b", "a. "], [], "",
                        TOOL + 'Incorrect option "ab"\n' + TOOL + 'Incorrect option ".b"\n' + TOOL
                        + 'Incorrect option "a. "\n', 1, []),
            config_case("refused", ["config", "-g", "x.y"], [{"code": 4, "message": "no such key", "value": "v"}], "",
                        TOOL + 'Cannot get option "x.y"\n', 1, [config_call(GET, "x", "y")]),
            config_case("every item tried", ["config", "-g", "ab", "x.y", "main.server"],
                        [{"code": 4}, {"code": 0, "value": "abc"}], 'main.server="abc"\n',
                        TOOL + 'Incorrect option "ab"\n' + TOOL + 'Cannot get option "x.y"\n', 1,
                        [config_call(GET, "x", "y"), config_call(GET, "main", "server")]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_get_json(self):
        cases = [
            # One document per item, in the order of the items.
            config_case("success", ["config", "-j", "-g", "a.b", "c.d"],
                        [{"value": "1", "values": [["a", "b", "1"]]}, {"value": "2"}],
                        [doc("ConfigStatus", value="1"), doc("ConfigStatus", value="2")], "", 0,
                        [config_call(GET, "a", "b"), config_call(GET, "c", "d")]),
            # A refused item reports the service's code; a malformed one 1.
            config_case("refused and malformed", ["-j", "config", "-g", "x.y", "a.b=c"], [{"code": 4, "message": "m"}],
                        [doc("Error", errorCode=4, message='Cannot get option "x.y"'),
                         doc("Error", errorCode=1, message='Incorrect option "a.b=c"')], "", 1,
                        [config_call(GET, "x", "y")]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class Set(E2ETestCase):
    """ "-s": one Set per well-formed item, then one Commit if any was accepted."""

    def test_set(self):
        cases = [
            config_case("two settings", ["config", "-s", " main . server = abc \v", "net.timeout=30"], [], "", "", 0,
                        [config_call(SET, "main", "server", "abc"), config_call(SET, "net", "timeout", "30"),
                         config_call(COMMIT)]),
            config_case("equals signs in the value, empty value", ["config", "-s", "a.b=x=y", "--set", "c.d="], [],
                        "", "", 0,
                        [config_call(SET, "a", "b", "x=y"), config_call(SET, "c", "d", ""), config_call(COMMIT)]),
            config_case("form feed is not a blank", ["config", "-s", "a.b=\fv\f"], [], "", "", 0,
                        [config_call(SET, "a", "b", "\fv\f"), config_call(COMMIT)]),
            # The Set renderer writes the message alone, without the tool's prefix.
            config_case("malformed then accepted", ["config", "-s", "a.b", "c.d=1"], [], "",
                        'Incorrect option "a.b"\n', 1, [config_call(SET, "c", "d", "1"), config_call(COMMIT)]),
            config_case("malformed then accepted, commit fails", ["config", "-s", "=1", "c.d=1"],
                        [{"code": 0}, {"code": 5, "message": "disk full"}], "", 'Incorrect option "=1"\ndisk full\n', 2,
                        [config_call(SET, "c", "d", "1"), config_call(COMMIT)]),
            config_case("only malformed: no request", ["config", "-s", "a.b", " .k=v", "s. =v"], [], "",
                        'Incorrect option "a.b"\nIncorrect option " .k=v"\nIncorrect option "s. =v"\n', 1, []),
            config_case("refused: no commit", ["config", "-s", "x.y=1"], [{"code": 3, "message": "read-only"}], "",
                        'Cannot set option "x.y=1"\n', 1, [config_call(SET, "x", "y", "1")]),
            config_case("refused and accepted", ["config", "-s", "x.y=1", "a.b=2"],
                        [{"code": 3, "message": "read-only"}, {"code": 0}, {"code": 0}], "",
                        'Cannot set option "x.y=1"\n', 1,
                        [config_call(SET, "x", "y", "1"), config_call(SET, "a", "b", "2"), config_call(COMMIT)]),
            config_case("commit fails", ["config", "-s", "a.b=2"], [{"code": 0}, {"code": 1, "message": ""}], "",
                        "\n", 2, [config_call(SET, "a", "b", "2"), config_call(COMMIT)]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_set_json(self):
        cases = [
            config_case("accepted: the commit's document", ["config", "-j", "-s", "a.b=2"],
                        [{"code": 0}, {"code": 0, "message": "saved"}], [doc("ConfigStatus", message="saved")], "", 0,
                        [config_call(SET, "a", "b", "2"), config_call(COMMIT)]),
            # A refused item keeps the service's fields; only the message is the tool's.
            config_case("malformed, refused, accepted, commit fails", ["-j", "config", "-s", "ab=1", "x.y=1", "a.b=2"],
                        [{"code": 3, "message": "read-only", "value": "old", "values": [["x", "y", "old"]]},
                         {"code": 0}, {"code": 6, "message": "disk full"}],
                        [doc("ConfigStatus", errorCode=1, message='Incorrect option "ab=1"', value="", values=None),
                         doc("ConfigStatus", errorCode=3, message='Cannot set option "x.y=1"', value="old",
                             values={"x.y": "old"}),
                         doc("ConfigStatus", errorCode=6, message="disk full")], "", 2,
                        [config_call(SET, "x", "y", "1"), config_call(SET, "a", "b", "2"), config_call(COMMIT)]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_json_literally(self):
        # The golden config status, its message the tool's own.
        result = run(["config", "-j", "-s", "a.b"])
        self.assertRun(result, status=1, stderr="", calls=QUIET, stdout=(
            '{"errorCode":1,"message":"Incorrect option \\"a.b\\"","type":"ConfigStatus","value":"","values":null}\n'))


class ConfigCommandLine(E2ETestCase):
    """Command-line errors of "config": the library's message and code, no call."""

    def test_errors(self):
        cases = [
            ("no option", ["config"], 106,
             "At least 1 option from [-j,--json,-v,--verbose,-l,--list,-g,--get,-s,--set,-a,--validate] is required\n"),
            ("list and validate", ["config", "-l", "-a"], 108, "--list excludes --validate\n"),
            ("get and set", ["config", "-g", "a.b", "-s", "a.b=c"], 108, "--get excludes --set\n"),
            ("set and validate", ["config", "-a", "-s", "a.b=c"], 108, "--set excludes --validate\n"),
            ("get without a value", ["config", "-g"], 114, "--get: 1 required SECTION.KEY missing\n"),
        ]

        def check(case):
            _, args, status, message = case
            self.assertRun(run(args), status=status, stdout="", stderr=message + HINT, calls=[])

        self.check_cases(cases, check)


if __name__ == "__main__":
    unittest.main()
