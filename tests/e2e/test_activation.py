"""End-to-end tests of "attach", "remove", "clear", "import" and "export" on the scripted service."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT, QUIET, TOOL, Case, assert_output, check_case, doc, lines


class Attach(E2ETestCase):
    """ "attach -p": status 0 only for Attached."""

    def test_attach(self):
        cases = [
            ("attached", {"code": 0, "activatedProductIds": ["9", "10", "2"], "message": "not shown"},
             lines("Attach status: Attached", "Activated Products: 10,2,9"), 0),
            ("attached, nothing activated", {"code": 0}, lines("Attach status: Attached", "Activated Products: "), 0),
            ("not attached", {"code": 1, "activatedProductIds": ["3"], "message": "not shown"},
             lines("Attach status: Not attached"), 1),
            ("error", {"code": 2, "message": "pool {P1} gone"},
             lines("Message: pool {P1} gone", "Attach status: Unknown"), 1),
            ("code outside the enumeration", {"code": -4}, lines("Attach status: Unknown"), 1),
        ]

        def check(case):
            _, answer, text, status = case
            calls = QUIET + [("attach", ["P1"])]
            self.assertRun(run(["attach", "-p", "P1"], script={"attach": [answer]}), status=status, stdout=text,
                           stderr="", calls=calls)
            assert_output(self, run(["-j", "attach", "--pool-id", "P1"], script={"attach": [answer]}),
                          [doc("AttachStatus")], status=status, stderr="", calls=calls)

        self.check_cases(cases, check)

    def test_json_literally(self):
        # The golden attach status, its product IDs sorted.
        result = run(["attach", "-p", "7", "-j"], script={"attach": [{"code": 0, "activatedProductIds": ["b", "a"]}]})
        self.assertRun(result, status=0, stderr="", stdout=(
            '{"activatedProductIds":["a","b"],"errorCode":0,"message":"","parameters":null,"type":"AttachStatus"}\n'))


class Remove(E2ETestCase):
    """ "remove": the serial number wins over the pool; status 0 only for NotActivated."""

    REMOVED = {"code": 1, "message": "Activation of {101} removed", "id": "101"}
    STILL_ACTIVE = {"code": 0, "message": "still active", "id": "101", "serial": "S-1"}
    FAILED = {"code": 5, "message": "no such serial"}

    def test_remove(self):
        script = {"remove": [self.REMOVED], "removeByPool": [self.REMOVED]}
        cases = [
            Case("by serial", ["remove", "-s", "S-1"], script, lines("Activation of {101} removed"), "", 0,
                 [("remove", ["S-1"])]),
            Case("by pool", ["remove", "--pool-id", "P1"], script, lines("Activation of {101} removed"), "", 0,
                 [("removeByPool", ["P1"])]),
            Case("serial wins over pool", ["remove", "-p", "P1", "--serial", "S-1"], script,
                 lines("Activation of {101} removed"), "", 0, [("remove", ["S-1"])]),
            Case("empty serial, pool given", ["remove", "-s", "", "-p", "P1"], script,
                 lines("Activation of {101} removed"), "", 0, [("removeByPool", ["P1"])]),
            Case("removed with an empty message", ["remove", "-s", "S-1"], {"remove": [{"code": 1}]}, "\n", "", 0,
                 [("remove", ["S-1"])]),
            Case("still activated", ["remove", "-s", "S-1"], {"remove": [self.STILL_ACTIVE]}, "",
                 TOOL + "Failed to remove activation: still active\n", 1, [("remove", ["S-1"])]),
            Case("service error by pool", ["remove", "-p", "P1"], {"removeByPool": [self.FAILED]}, "",
                 TOOL + "Failed to remove activation: no such serial\n", 1, [("removeByPool", ["P1"])]),
            # The rule is met by the shared flags alone; then nothing runs.
            Case("only -j", ["remove", "-j"], script, "", "", 0, []),
            Case("only -v", ["remove", "-v"], script, "", "", 0, [], verbose=(True, True)),
            Case("empty serial only", ["remove", "-s", ""], script, "", "", 0, []),
            Case("empty serial and pool", ["remove", "-s", "", "-p", ""], script, "", "", 0, []),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_remove_json(self):
        # The service's record, whatever it says: never an error line.
        cases = [
            ("removed", ["-s", "S-1"], "remove", self.REMOVED, 0),
            ("still activated", ["-s", "S-1"], "remove", self.STILL_ACTIVE, 1),
            ("failed by pool", ["-p", "P1"], "removeByPool", self.FAILED, 1),
        ]

        def check(case):
            _, extra, op, answer, status = case
            assert_output(self, run(["remove", "-j"] + extra, script={op: [answer]}), [doc("ProductStatus")],
                          status=status, stderr="", calls=QUIET + [(op, [extra[1]])])

        self.check_cases(cases, check)


class Clear(E2ETestCase):
    """ "clear": the service's code is the exit status; the title is "Cleared"."""

    def test_clear(self):
        cases = [
            ("cleared", {"code": 0}, lines("Cleared"), 0),
            ("cleared with parameters", {"code": 0, "parameters": {"server_name": "lic", "version": "9",
                                                                   "uptime": "61"}},
             lines("Cleared", "Version: 9", "Server name: lic", "Uptime: 0:01:01"), 0),
            ("failure with a message", {"code": 1, "message": "busy", "parameters": {"version": "9"}},
             lines("Message: busy"), 1),
            ("other failure", {"code": 4, "message": "not shown"}, lines("Cleared"), 4),
        ]

        def check(case):
            _, answer, text, status = case
            calls = QUIET + [("clear", [])]
            self.assertRun(run(["clear"], script={"clear": [answer]}), status=status, stdout=text, stderr="",
                           calls=calls)
            assert_output(self, run(["clear", "--json"], script={"clear": [answer]}), [doc("ServiceStatus")],
                          status=status, stderr="", calls=calls)

        self.check_cases(cases, check)


ACTIVE = {"code": 0, "id": "101", "name": "Kelmo OS", "serial": "S-1", "licenseStartDate": 1709283900,
          "licenseEndDate": 1740819900}
ACTIVE_TEXT = lines("Product ID: 101", "Product name: Kelmo OS", "Activation Status: Activated",
                    "Serial number: S-1", "License start date: 2024-03-01 09:05:00",
                    "License end date: 2025-03-01 09:05:00")
WAITING = {"code": 1, "id": "102", "name": "Tools", "parameters": {"quantity": "4", "consumed": "1"}}
WAITING_TEXT = lines("Product ID: 102", "Product name: Tools", "Activation Status: Not activated",
                     "Available activations: 3")
BROKEN = {"code": 5, "message": "corrupt archive", "id": "103"}
BROKEN_TEXT = lines("Message: corrupt archive", "Product ID: 103", "Product name: Unknown",
                    "Activation Status: Unknown")


class Import(E2ETestCase):
    """ "import -f": the archive name completed with ".tar.gz"; judged by the first record."""

    def test_archive_name(self):
        cases = [
            ("bare name", "backup", "backup.tar.gz"),
            ("complete name", "backup.tar.gz", "backup.tar.gz"),
            ("upper case ending", "backup.TAR.GZ", "backup.TAR.GZ.tar.gz"),
            ("tar only", "dir/backup.tar", "dir/backup.tar.tar.gz"),
            ("ending alone", ".tar.gz", ".tar.gz"),
            ("empty name", "", ".tar.gz"),
            ("line break before the ending", "a\nb.tar.gz", "a\nb.tar.gz.tar.gz"),
        ]

        def check(case):
            _, given, passed = case
            result = run(["import", "-f", given], script={"import": [[ACTIVE]]})
            self.assertRun(result, status=0, calls=QUIET + [("import", [passed])])

        self.check_cases(cases, check)

    def test_import(self):
        calls = [("import", ["a.tar.gz"])]
        cases = [
            Case("nothing imported", ["import", "-f", "a"], {}, "", TOOL + "Nothing was imported\n", 1, calls),
            Case("one product", ["import", "-f", "a"], {"import": [[WAITING]]},
                 lines("Imported products:") + WAITING_TEXT, "", 0, calls),
            Case("two products", ["import", "--file", "a.tar.gz"], {"import": [[ACTIVE, WAITING]]},
                 lines("Imported products:") + ACTIVE_TEXT + "\n" + WAITING_TEXT, "", 0, calls),
            Case("failure in the first record", ["import", "-f", "a"], {"import": [[BROKEN, ACTIVE]]}, "",
                 TOOL + "Import error: corrupt archive\n", 1, calls),
            # Only the first record decides.
            Case("failure in a later record", ["import", "-f", "a"], {"import": [[ACTIVE, BROKEN]]},
                 lines("Imported products:") + ACTIVE_TEXT + "\n" + BROKEN_TEXT, "", 0, calls),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_import_json(self):
        calls = [("import", ["a.tar.gz"])]
        cases = [
            # The golden error document.
            Case("nothing imported", ["-j", "import", "-f", "a"], {"import": [[]]},
                 '{"errorCode":1,"message":"Nothing was imported"}\n', "", 1, calls),
            # The golden product list.
            Case("two products", ["import", "-j", "-f", "a"], {"import": [[ACTIVE, WAITING]]},
                 '[{"errorCode":0,"id":"101","licenseEndDate":1740819900,"licenseStartDate":1709283900,"message":"",'
                 '"name":"Kelmo OS","parameters":null,"serial":"S-1","type":"ProductStatus"},'
                 '{"errorCode":1,"id":"102","licenseEndDate":0,"licenseStartDate":0,"message":"","name":"Tools",'
                 '"parameters":{"consumed":"1","quantity":"4"},"serial":"","type":"ProductStatus"}]\n', "", 0, calls),
            Case("failure: every record", ["import", "-f", "a", "-j"], {"import": [[BROKEN, ACTIVE]]},
                 [doc("ProductList", items=[doc("ProductStatus", id="103"), doc("ProductStatus", id="101")])], "", 1,
                 calls),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class Export(E2ETestCase):
    """ "export -f [-i ...]": the product IDs as a sorted set without duplicates."""

    def test_export(self):
        ok = {"exportData": [True]}
        cases = [
            Case("everything", ["export", "-f", "out"], ok, lines("Successful export"), "", 0,
                 [("exportData", ["out.tar.gz", []])]),
            Case("set of IDs", ["export", "-f", "out", "-i", "2", "1", "-i", "2"], ok, lines("Successful export"),
                 "", 0, [("exportData", ["out.tar.gz", ["1", "2"]])]),
            Case("long options", ["export", "--product-id", "10", "--file", "/tmp/x.tar.gz", "--product-id", "9"],
                 ok, lines("Successful export"), "", 0, [("exportData", ["/tmp/x.tar.gz", ["10", "9"]])]),
            Case("failure", ["export", "-f", "out.TAR.GZ"], {"exportData": [False]}, "",
                 TOOL + "Export failed with error, please check the log\n", 1,
                 [("exportData", ["out.TAR.GZ.tar.gz", []])]),
            Case("failure by default", ["export", "-f", "out"], {}, "",
                 TOOL + "Export failed with error, please check the log\n", 1,
                 [("exportData", ["out.tar.gz", []])]),
            # The golden export status.
            Case("JSON success", ["export", "-j", "-f", "out", "-i", "5"], ok,
                 '{"errorCode":0,"message":"Successful export","type":"ExportStatus"}\n', "", 0,
                 [("exportData", ["out.tar.gz", ["5"]])]),
            Case("JSON failure", ["-j", "export", "-f", "out"], {"exportData": [False]},
                 [doc("ExportStatus", errorCode=1, message="Export failed with error, please check the log")], "", 1,
                 [("exportData", ["out.tar.gz", []])]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))


class ActivationCommandLine(E2ETestCase):
    """Command-line errors of the activation subcommands: the library's message and code, no call."""

    def test_errors(self):
        cases = [
            ("attach without a pool", ["attach"], 106, "--pool-id is required\n"),
            ("attach with only -j", ["attach", "-j"], 106, "--pool-id is required\n"),
            ("attach pool without a value", ["attach", "-p"], 114, "--pool-id: 1 required ID missing\n"),
            ("attach pool twice", ["attach", "-p", "1", "-p", "2"], 114,
             "--pool-id: At Most 1 required but received 2\n"),
            ("remove without options", ["remove"], 106,
             "At least 1 option from [-j,--json,-v,--verbose,-s,--serial,-p,--pool-id] is required\n"),
            ("remove serial twice", ["remove", "-s", "1", "-s", "2"], 114,
             "--serial: At Most 1 required but received 2\n"),
            ("import without a file", ["import", "-j"], 106, "--file is required\n"),
            ("export without a file", ["export", "-i", "1"], 106, "--file is required\n"),
            ("export ID without a value", ["export", "-f", "x", "-i"], 114,
             "--product-id: 1 required TEXT missing\n"),
        ]

        def check(case):
            _, args, status, message = case
            self.assertRun(run(args, script={"exportData": [True]}), status=status, stdout="", stderr=message + HINT,
                           calls=[])

        self.check_cases(cases, check)

    def test_clear_takes_no_value(self):
        self.assertRun(run(["clear", "now"]), status=109, stdout="",
                       stderr="The following argument was not expected: now\n" + HINT, calls=[("logVerbose", [False])])


if __name__ == "__main__":
    unittest.main()
