"""The scripted service library itself: how it hands out answers, decodes the
records of a script, survives a faulty script and writes its call log."""

import json
import unittest

from e2e import E2ETestCase, run

PREFIX = "kelmo scripted service: "


def documents(result) -> list:
    """The JSON documents of a run, one per line of standard output."""
    return [json.loads(line) for line in result.stdout.splitlines()]


def service_calls(result) -> list:
    """The call log without logVerbose, which every successful parse adds."""
    return [(call["op"], call["args"]) for call in result.calls if call["op"] != "logVerbose"]


def product(**fields) -> dict:
    """A ProductStatus document: the default one with fields replaced."""
    document = {"errorCode": 0, "id": "", "licenseEndDate": 0, "licenseStartDate": 0, "message": "", "name": "",
                "parameters": None, "serial": "", "type": "ProductStatus"}
    document.update(fields)
    return document


def status(kind: str, **fields) -> dict:
    """A ClientStatus or ServiceStatus document."""
    document = {"errorCode": 0, "message": "", "parameters": None, "type": kind}
    document.update(fields)
    return document


# Every record kind and its field encodings, read back from the JSON the tool
# prints. name, arguments, script, service calls, documents (None: not compared).
ENCODING_CASES = [
    ("ClientStatus", ["status", "-c", "-j"],
     {"clientStatus": [{"code": -7, "message": "caf\u00e9 \"q\"\n", "parameters": {"uuid": "u-1", "a": "2"}}]},
     [("clientStatus", [])],
     [status("ClientStatus", errorCode=-7, message="caf\u00e9 \"q\"\n", parameters={"a": "2", "uuid": "u-1"})]),
    ("ProductStatus with int64 dates", ["status", "-i", "42", "-j"],
     {"productStatus": [{"code": 7, "id": "42", "name": "N", "serial": "s", "message": "m",
                         "parameters": {"grade": "max"}, "licenseStartDate": -1,
                         "licenseEndDate": 4102444800123}]},
     [("productStatus", ["42"])],
     [product(errorCode=7, id="42", name="N", serial="s", message="m", parameters={"grade": "max"},
              licenseStartDate=-1, licenseEndDate=4102444800123)]),
    ("Keos ProductStatus", ["status", "-o", "-j"],
     {"keosProductStatus": [{"code": 2, "id": "1"}]},
     [("keosProductStatus", [])],
     [product(errorCode=2, id="1")]),
    ("PoolMap keeps the order within a pool", ["status", "-l", "-a", "-j"],
     {"pools": [{"p2": [{"id": "9"}, {"id": "10"}], "p1": []}]},
     [("pools", [True])],
     [[{"poolId": "p1", "products": []}, {"poolId": "p2", "products": [product(id="9"), product(id="10")]}]]),
    ("PoolMap of installed products", ["status", "-l", "-j"],
     {"pools": [{"0": [{"id": "3", "code": 1}]}]},
     [("pools", [False])],
     [[product(id="3", errorCode=1)]]),
    ("AttachStatus", ["attach", "-p", "5", "-j"],
     {"attach": [{"code": 1, "activatedProductIds": ["2", "10", "1"], "message": "m",
                  "parameters": {"k": "v"}}]},
     [("attach", ["5"])],
     [{"activatedProductIds": ["1", "10", "2"], "errorCode": 1, "message": "m", "parameters": {"k": "v"},
       "type": "AttachStatus"}]),
    ("registration with auto-attach", ["register", "-u", "u", "-p", "p", "-s", "https://x", "-o", "Org", "-f",
                                       "-a", "-j"],
     {"registerClient": [{"code": 0, "parameters": {"uuid": "id-1"}}],
      "reposGetCertificate": [{"code": 0, "message": "cert"}],
      "autoAttach": [{"code": 1, "attachResults": [{"code": 0, "activatedProductIds": ["b"]},
                                                   {"code": 2, "message": "no"}]}]},
     [("registerClient", ["u", "p", "https://x", "Org", True]), ("reposGetCertificate", []), ("autoAttach", [])],
     [{"AutoAttachStatus": {"attachResults": [
         {"activatedProductIds": ["b"], "errorCode": 0, "message": "", "parameters": None, "type": "AttachStatus"},
         {"activatedProductIds": [], "errorCode": 2, "message": "no", "parameters": None, "type": "AttachStatus"}],
         "errorCode": 1, "message": "", "parameters": None, "type": "AutoAttachStatus"},
       "ClientStatus": status("ClientStatus", parameters={"uuid": "id-1"}),
       "ReposStatus": {"errorCode": 0, "message": "cert", "parameters": None, "repos": [],
                       "type": "ReposStatus"}}]),
    ("ConfigStatus values as triples", ["config", "-l", "-j"],
     {"config": [{"values": [["net", "timeout", "30"], ["a", "b.c", ""]], "value": "v", "message": "m"}]},
     [("config", [3, ["", ""], ""])],
     [{"errorCode": 0, "message": "m", "type": "ConfigStatus", "value": "v",
       "values": {"a.b.c": "", "net.timeout": "30"}}]),
    ("config get and set arguments", ["config", "-s", " a . b = x=y ", "-j"],
     {"config": [{"code": 0}]},
     [("config", [0, ["a", "b"], "x=y"]), ("config", [2, ["", ""], ""])],
     None),
    ("Repos::Status with options", ["repos", "-l", "-j"],
     {"reposStatus": [{"repos": {
         "main": {"url": "http://r", "options": {"arch": ["i386", "amd64"], "trusted": []}, "isEnabled": -1,
                  "suite": "s", "components": ["main", "contrib"]},
         "bare": {}}}]},
     [("reposStatus", [3])],
     [{"errorCode": 0, "message": "", "parameters": None, "type": "ReposStatus", "repos": [
         {"components": None, "isEnabled": 0, "name": "bare", "options": None, "suite": "", "type": "RepoInfo",
          "url": ""},
         {"components": ["contrib", "main"], "isEnabled": -1, "name": "main",
          "options": {"arch": ["amd64", "i386"], "trusted": []}, "suite": "s", "type": "RepoInfo",
          "url": "http://r"}]}]),
    ("reposCommand arguments", ["repos", "-d", "main", "-j"], {},
     [("reposCommand", ["main", 1])], None),
    ("exportData true", ["export", "-f", "out", "-i", "2", "-i", "1", "-j"],
     {"exportData": [True]},
     [("exportData", ["out.tar.gz", ["1", "2"]])],
     [{"errorCode": 0, "message": "Successful export", "type": "ExportStatus"}]),
    ("import list", ["import", "-f", "in.tar.gz", "-j"],
     {"import": [[{"id": "3"}, {"id": "1", "code": 1}]]},
     [("import", ["in.tar.gz"])],
     [[product(id="3"), product(id="1", errorCode=1)]]),
    ("unregisterClient", ["unregister", "-s", "https://x", "-j"],
     {"unregisterClient": [{"code": 1, "message": "bye"}]},
     [("unregisterClient", ["https://x"])],
     [status("ClientStatus", errorCode=1, message="bye")]),
    ("remove by serial", ["remove", "-s", "77", "-j"],
     {"remove": [{"code": 1, "serial": "77"}]},
     [("remove", ["77"])],
     [product(errorCode=1, serial="77")]),
    ("remove by pool", ["remove", "-p", "p1", "-j"],
     {"removeByPool": [{"code": 5, "message": "no"}]},
     [("removeByPool", ["p1"])],
     [product(errorCode=5, message="no")]),
    ("clear", ["clear", "-j"],
     {"clear": [{"code": 3, "message": "busy", "parameters": {"x": ""}}]},
     [("clear", [])],
     [status("ServiceStatus", errorCode=3, message="busy", parameters={"x": ""})]),
]


class AnswersTest(E2ETestCase):
    def test_record_encodings(self):
        def check(case):
            _, args, script, calls, expected = case
            result = run(args, script=script)
            self.assertEqual(result.stderr, "")
            self.assertEqual(service_calls(result), calls)
            if expected is not None:
                self.assertEqual(documents(result), expected)

        self.check_cases(ENCODING_CASES, check)

    def test_nth_call_gets_nth_answer_and_the_last_repeats(self):
        result = run(["config", "-g", "a.b", "c.d", "e.f", "-j"],
                     script={"config": [{"value": "one"}, {"value": "two"}]})
        self.assertEqual([document["value"] for document in documents(result)], ["one", "two", "two"])
        self.assertEqual(service_calls(result), [("config", [1, [section, key], ""])
                                                 for section, key in (("a", "b"), ("c", "d"), ("e", "f"))])

    def test_calls_are_counted_per_operation(self):
        # The Local listing before the switches must not use up an answer of reposCommand.
        result = run(["repos", "-n", "-j"], script={
            "reposStatus": [{"repos": {"r1": {}, "r2": {}, "r3": {}}}],
            "reposCommand": [{"message": "first"}, {"message": "second"}]})
        self.assertEqual(service_calls(result), [("reposStatus", [3])] + [("reposCommand", [name, 0])
                                                                          for name in ("r1", "r2", "r3")])
        self.assertIn('"first"', result.stdout)
        self.assertEqual(result.stdout.count('"second"'), 2, result.stdout)

    def test_unnamed_operations_answer_defaults(self):
        cases = [
            # name, arguments, script, documents
            ("not named", ["health", "-j"], {}, [status("ServiceStatus")]),
            ("empty array", ["health", "-j"], {"healthCheck": []}, [status("ServiceStatus")]),
            ("exportData answers false", ["export", "-f", "x", "-j"], {},
             [{"errorCode": 1, "message": "Export failed with error, please check the log",
               "type": "ExportStatus"}]),
            ("import answers an empty list", ["import", "-f", "x", "-j"], {"import": []},
             [{"errorCode": 1, "message": "Nothing was imported"}]),
        ]

        def check(case):
            _, args, script, expected = case
            result = run(args, script=script)
            self.assertRun(result, stderr="")
            self.assertEqual(documents(result), expected)

        self.check_cases(cases, check)


class FaultyScriptTest(E2ETestCase):
    """A faulty script gives one line on standard error; the run otherwise goes
    on exactly as with the script that the faulty one amounts to."""

    def assertOneProblemLine(self, result):
        lines = result.stderr.splitlines(keepends=True)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(PREFIX) and lines[0].endswith("\n"), result.stderr)

    def test_an_operation_that_throws_is_an_error_line(self):
        # The entry point's last resort: status 1 and one error line, no crash.
        result = run(["health", "-j"], script={"healthCheck": [{"throw": "library failure"}]})
        self.assertRun(result, status=1, stdout="", stderr="kelmo-subscription: library failure\n")
        self.assertEqual(service_calls(result), [("healthCheck", [])])

    def test_missing_script_file(self):
        baseline = run(["health", "-j"])
        missing = baseline.tmpdir / "none.json"
        result = run(["health", "-j"], env={"KELMO_SCRIPT": str(missing)})
        self.assertRun(result, status=baseline.returncode, stdout=baseline.stdout,
                       stderr=f"{PREFIX}cannot read KELMO_SCRIPT {missing}: No such file or directory\n")
        self.assertEqual(service_calls(result), [("healthCheck", [])])

    def test_faulty_scripts(self):
        # name, script, environment, the script it amounts to
        cases = [
            ("a directory", None, {"KELMO_SCRIPT": "/"}, {}),
            ("not JSON", b'{"healthCheck": [', None, {}),
            ("invalid UTF-8", b'{"healthCheck": [{"message": "\xff"}]}', None, {}),
            ("not an object", b"[]", None, {}),
            ("answers not an array", {"healthCheck": {"code": 1}}, None, {}),
            ("misspelt operation", {"healthcheck": [{"code": 1}], "healthCheck": [{"code": 3}]}, None,
             {"healthCheck": [{"code": 3}]}),
            ("code as a string", {"healthCheck": [{"code": "1", "message": "kept"}]}, None,
             {"healthCheck": [{"message": "kept"}]}),
            ("code beyond int32", {"healthCheck": [{"code": 2147483648, "message": "kept"}]}, None,
             {"healthCheck": [{"message": "kept"}]}),
            ("code as a fraction", {"healthCheck": [{"code": 1.5}]}, None, {}),
            ("message as a number", {"healthCheck": [{"code": 1, "message": 5}]}, None,
             {"healthCheck": [{"code": 1}]}),
            ("parameter value not a string", {"healthCheck": [{"parameters": {"a": 1, "b": "x"}}]}, None,
             {"healthCheck": [{"parameters": {"b": "x"}}]}),
            ("parameters as an array", {"healthCheck": [{"parameters": ["a"]}]}, None, {}),
            ("answer not an object", {"healthCheck": [5]}, None, {}),
            ("null answer", {"healthCheck": [None]}, None, {}),
            ("several faults, one line", {"healthCheck": [{"code": "1", "message": [], "parameters": 0}],
                                          "bogus": []}, None, {}),
        ]

        def check(case):
            _, script, env, equivalent = case
            baseline = run(["health", "-j"], script=equivalent)
            self.assertRun(baseline, stderr="")
            result = run(["health", "-j"], script=script, env=env)
            self.assertRun(result, status=baseline.returncode, stdout=baseline.stdout)
            self.assertOneProblemLine(result)
            self.assertEqual(service_calls(result), [("healthCheck", [])])

        self.check_cases(cases, check)

    def test_faulty_fields_of_nested_records(self):
        cases = [
            # name, arguments, faulty script, the script it amounts to
            ("config triple too short", ["config", "-l", "-j"],
             {"config": [{"values": [["a", "b"], ["c", "d", "e"]]}]},
             {"config": [{"values": [["c", "d", "e"]]}]}),
            ("config triple with a number", ["config", "-l", "-j"],
             {"config": [{"values": [["a", "b", 1]]}]}, {}),
            ("activated id not a string", ["attach", "-p", "1", "-j"],
             {"attach": [{"activatedProductIds": ["1", 2]}]},
             {"attach": [{"activatedProductIds": ["1"]}]}),
            ("exportData not a bool", ["export", "-f", "x", "-j"], {"exportData": [1]}, {}),
            ("import not an array", ["import", "-f", "x", "-j"], {"import": [{"id": "1"}]}, {}),
            ("pool not an array", ["status", "-l", "-a", "-j"], {"pools": [{"p": {"id": "1"}}]},
             {"pools": [{"p": []}]}),
            ("repository isEnabled as a bool", ["repos", "-l", "-j"],
             {"reposStatus": [{"repos": {"r": {"isEnabled": True, "url": "u"}}}]},
             {"reposStatus": [{"repos": {"r": {"url": "u"}}}]}),
        ]

        def check(case):
            _, args, script, equivalent = case
            baseline = run(args, script=equivalent)
            self.assertRun(baseline, stderr="")
            result = run(args, script=script)
            self.assertRun(result, status=baseline.returncode, stdout=baseline.stdout)
            self.assertOneProblemLine(result)

        self.check_cases(cases, check)

    def test_unwritable_log_is_reported_once_and_the_run_goes_on(self):
        baseline = run(["config", "-g", "a.b", "c.d", "-j"])
        result = run(["config", "-g", "a.b", "c.d", "-j"], env={"KELMO_SCRIPT_LOG": "/nonexistent/calls.jsonl"})
        self.assertRun(result, status=baseline.returncode, stdout=baseline.stdout,
                       stderr=f"{PREFIX}cannot write KELMO_SCRIPT_LOG /nonexistent/calls.jsonl\n")


class CallLogTest(E2ETestCase):
    def test_arguments_are_escaped_and_lines_never_break(self):
        odd = [b"\x08bs", b"\x0cff", b"l\nf", b"\x01\x1f\x7f", b"\xff\xfe", b"caf\xc3\xa9", b"\xc3(", b'q"\\']
        result = run([b"register", b"-p", b"".join(odd), b"-s", b"\xe2\x82", b"-o", b"\t"],
                     stdin=b"n\x00l\r\n")
        self.assertEqual(service_calls(result)[0], (
            "registerClient",
            ["n\u0000l\r", "\bbs\fffl\nf\u0001\u001f\u007f\ufffd\ufffdcaf\u00e9\ufffd(q\"\\", "\ufffd", "\t", False]))

        raw = (result.tmpdir / "calls.jsonl").read_bytes()
        lines = raw.split(b"\n")
        self.assertEqual(lines[-1], b"", "the log ends with a line end")
        self.assertEqual(len(lines) - 1, len(result.calls), raw)
        register = next(line for line in lines if b'"registerClient"' in line)
        self.assertTrue(register.startswith(b'{"op":"registerClient","args":['), register)
        # JSON's own escapes, other control characters as \u00XX, and UTF-8 left as it is.
        for expected in (b"\\u0000", b"\\r", b"\\b", b"\\f", b"\\n", b"\\u0001", b"\\u001f", b"\\t",
                         b"caf\xc3\xa9", b"\xef\xbf\xbd", b'q\\"\\\\'):
            self.assertIn(expected, register)
        self.assertNotIn(b"\\u00e9", register)

    def test_verbose_logging_writes_nothing_of_its_own(self):
        quiet = run(["health", "-j"], script={"healthCheck": [{"message": "m"}]})
        verbose = run(["-v", "health", "-v", "-j"], script={"healthCheck": [{"message": "m"}]})
        self.assertRun(verbose, status=quiet.returncode, stdout=quiet.stdout, stderr="")
        self.assertEqual([call for call in verbose.calls if call["op"] == "logVerbose"],
                         [{"op": "logVerbose", "args": [True]}] * 2)

    def test_no_log_without_kelmo_script_log(self):
        result = run(["health", "-j"], env={"KELMO_SCRIPT_LOG": None})
        self.assertRun(result, status=0, stdout=json.dumps(status("ServiceStatus"), separators=(",", ":")) + "\n",
                       stderr="", calls=[])
        self.assertEqual(list(result.tmpdir.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
