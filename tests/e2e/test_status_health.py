"""End-to-end tests of "status" and "health" on the scripted service: exact output, exit status and calls."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT, QUIET, RULE, TOOL, Case, assert_output, check_case, doc, lines, verbose_calls


# Products, each with the lines that its text block must show.
ACTIVE = {"code": 0, "id": "101", "name": "Kelmo OS", "serial": "S-1",
          "parameters": {"support_id": "SUP-7", "version": "2.4", "grade": "max", "quantity": "3", "consumed": "1"},
          "licenseStartDate": 1709283900, "licenseEndDate": 1740819900}
ACTIVE_LINES = ("Product ID: 101", "Product name: Kelmo OS", "Activation Status: Activated", "Serial number: S-1",
                "Support ID: SUP-7", "License start date: 2024-03-01 09:05:00",
                "License end date: 2025-03-01 09:05:00", "Version: 2.4", "Security mode: Max")
TOOLS = {"code": 0, "id": "7", "name": "Tools", "serial": "S-7", "licenseEndDate": 1704067199}
TOOLS_LINES = ("Product ID: 7", "Product name: Tools", "Activation Status: Activated", "Serial number: S-7",
               "License start date: 1970-01-01 00:00:00", "License end date: 2023-12-31 23:59:59")
NOT_ACTIVE = {"code": 1, "id": "102", "serial": "S-2", "licenseStartDate": 1709283900,
              "parameters": {"quantity": "5", "consumed": "7", "grade": "Base", "support_id": "SUP-2"}}
NOT_ACTIVE_LINES = ("Product ID: 102", "Product name: Unknown", "Activation Status: Not activated",
                    "Available activations: -2", "Security mode: Unknown")
EXPIRED = {"code": 2, "id": "103", "name": "Old", "parameters": {"grade": "medium"}}
EXPIRED_LINES = ("Product ID: 103", "Product name: Old", "Activation Status: Expired", "Security mode: Medium")
NOT_INSTALLED = {"code": 4, "id": "42", "name": "Office"}
NOT_INSTALLED_LINES = ("Product ID: 42", "Product name: Office", "Activation Status: Not installed")
FAILED = {"code": 5, "message": "lookup {failed}", "id": "104", "name": "X", "serial": "S-4",
          "licenseStartDate": 1709283900}
FAILED_LINES = ("Message: lookup {failed}", "Product ID: 104", "Product name: X", "Activation Status: Unknown")
STRANGE = {"code": 7, "id": "105", "name": "Odd"}
STRANGE_LINES = ("Product ID: 105", "Product name: Odd", "Activation Status: Unknown")

REGISTERED = {"code": 0, "parameters": {"uuid": "c-42"}}
REGISTERED_LINES = ("Registration status: Registered", "Client ID: c-42")
UNREGISTERED = {"code": 1, "message": "not shown"}
UNREGISTERED_LINES = ("Registration status: Not registered",)
CLIENT_ERROR = {"code": 2, "message": "no route to server", "parameters": {"uuid": "c-9"}}
CLIENT_ERROR_LINES = ("Message: no route to server", "Registration status: Unknown", "Client ID: c-9")


class StatusSummary(E2ETestCase):
    """ "status" alone: the client view, a rule, the OS product view."""

    CASES = [
        # name, client, its lines, OS product, its lines, status
        ("registered and activated", REGISTERED, REGISTERED_LINES, ACTIVE, ACTIVE_LINES, 0),
        ("not registered", UNREGISTERED, UNREGISTERED_LINES, ACTIVE, ACTIVE_LINES, 1),
        ("product expired", REGISTERED, REGISTERED_LINES, EXPIRED, EXPIRED_LINES, 1),
        ("product not activated", REGISTERED, REGISTERED_LINES, NOT_ACTIVE, NOT_ACTIVE_LINES, 1),
        ("both failed", CLIENT_ERROR, CLIENT_ERROR_LINES, FAILED, FAILED_LINES, 1),
    ]

    def test_text(self):
        def check(case):
            _, client, client_lines, product, product_lines, status = case
            result = run(["status"], script={"clientStatus": [client], "keosProductStatus": [product]})
            self.assertRun(result, status=status, stdout=lines(*client_lines) + RULE + lines(*product_lines),
                           stderr="", calls=QUIET + [("clientStatus", []), ("keosProductStatus", [])])

        self.check_cases(self.CASES, check)

    def test_json_two_documents_and_no_rule(self):
        def check(case):
            _, client, _, product, _, status = case
            result = run(["-j", "status"], script={"clientStatus": [client], "keosProductStatus": [product]})
            assert_output(self, result, [doc("ClientStatus"), doc("ProductStatus")], status=status, stderr="",
                          calls=QUIET + [("clientStatus", []), ("keosProductStatus", [])])

        self.check_cases(self.CASES, check)

    def test_json_form_is_compact_and_sorted(self):
        # The golden documents of both types: the form and every member, byte for byte.
        result = run(["status", "-j"], script={"clientStatus": [{"code": 1}],
                                               "keosProductStatus": [{"code": 0, "id": "5", "serial": "s"}]})
        self.assertRun(result, status=1, stderr="", stdout=(
            '{"errorCode":1,"message":"","parameters":null,"type":"ClientStatus"}\n'
            '{"errorCode":0,"id":"5","licenseEndDate":0,"licenseStartDate":0,"message":"","name":"",'
            '"parameters":null,"serial":"s","type":"ProductStatus"}\n'))

    def test_explicitly_empty_product_id_shows_the_summary(self):
        result = run(["status", "-i", ""], script={"clientStatus": [REGISTERED], "keosProductStatus": [ACTIVE]})
        self.assertRun(result, status=0, stdout=lines(*REGISTERED_LINES) + RULE + lines(*ACTIVE_LINES), stderr="",
                       calls=QUIET + [("clientStatus", []), ("keosProductStatus", [])])


class StatusSingleViews(E2ETestCase):
    """-c, -o and -i pass the service's code through as the exit status."""

    def test_views(self):
        cases = [
            Case("consumer registered", ["status", "-c"], {"clientStatus": [REGISTERED]},
                 lines(*REGISTERED_LINES), "", 0, [("clientStatus", [])]),
            Case("consumer not registered", ["status", "--consumer"], {"clientStatus": [UNREGISTERED]},
                 lines(*UNREGISTERED_LINES), "", 1, [("clientStatus", [])]),
            Case("consumer error", ["status", "-c"], {"clientStatus": [CLIENT_ERROR]},
                 lines(*CLIENT_ERROR_LINES), "", 2, [("clientStatus", [])]),
            Case("consumer code outside the enumeration", ["status", "-c"], {"clientStatus": [{"code": 9}]},
                 lines("Registration status: Unknown"), "", 9, [("clientStatus", [])]),
            Case("os activated", ["status", "-o"], {"keosProductStatus": [ACTIVE]},
                 lines(*ACTIVE_LINES), "", 0, [("keosProductStatus", [])]),
            Case("os failed", ["status", "--product-os"], {"keosProductStatus": [FAILED]},
                 lines(*FAILED_LINES), "", 5, [("keosProductStatus", [])]),
            Case("os code outside the enumeration", ["status", "-o"], {"keosProductStatus": [STRANGE]},
                 lines(*STRANGE_LINES), "", 7, [("keosProductStatus", [])]),
            Case("product not installed", ["status", "-i", "42"], {"productStatus": [NOT_INSTALLED]},
                 lines(*NOT_INSTALLED_LINES), "", 4, [("productStatus", ["42"])]),
            Case("product activated", ["status", "--product-id", "0123456789"], {"productStatus": [TOOLS]},
                 lines(*TOOLS_LINES), "", 0, [("productStatus", ["0123456789"])]),
            Case("product not found", ["status", "--product-id=3"], {"productStatus": [{"code": 3, "id": "3"}]},
                 lines("Product ID: 3", "Product name: Unknown", "Activation Status: Not found"), "", 3,
                 [("productStatus", ["3"])]),
        ]

        def check(case):
            check_case(self, case)
            document = doc("ClientStatus" if "clientStatus" in case.script else "ProductStatus")
            assert_output(self, run(case.args + ["-j"], script=case.script), [document], status=case.status,
                          stderr="", calls=QUIET + case.calls)

        self.check_cases(cases, check)

    def test_invalid_product_id_is_a_validation_error(self):
        cases = ["12a", " 5", "5 6", "-5", "\u0663"]

        def check(value):
            result = run(["status", f"--product-id={value}"], script={"productStatus": [TOOLS]})
            self.assertRun(result, status=105, stdout="", calls=[], stderr=(
                f"--product-id: Invalid ID {value}. Product ID must contain only digits\n" + HINT))

        for value in cases:
            with self.subTest(value):
                check(value)


def pool_text(pools: list) -> str:
    """Pools as printPools shows them: pool IDs unindented, products indented, empty lines between."""
    blocks = []
    for pool_id, products in pools:
        text = lines(f"Pool ID: {pool_id}")
        text += "\n".join(lines(*product, prefix="  ") for product in products)
        blocks.append(text)
    return "\n".join(blocks)


class StatusPools(E2ETestCase):
    """-l, -l -a and -l -a -p: the pool views and their three statuses."""

    INSTALLED = {"0": [ACTIVE, NOT_ACTIVE]}
    POOLS = {"P2": [TOOLS], "P1": [ACTIVE, EXPIRED], "P3": []}

    def test_installed_products(self):
        cases = [
            Case("installed, one not activated", ["status", "-l"], {"pools": [self.INSTALLED]},
                 lines(*ACTIVE_LINES) + "\n" + lines(*NOT_ACTIVE_LINES), "", 1, [("pools", [False])]),
            Case("installed, all activated", ["status", "--list"], {"pools": [{"0": [TOOLS, ACTIVE]}]},
                 lines(*TOOLS_LINES) + "\n" + lines(*ACTIVE_LINES), "", 0, [("pools", [False])]),
            Case("no installed product", ["status", "-l"], {"pools": [{"0": []}]},
                 lines("There are no installed products on the system"), "", 2, [("pools", [False])]),
            # The key "0" hides every other pool of the map.
            Case("installed beside pools", ["status", "-l"], {"pools": [{"0": [TOOLS], "P1": [EXPIRED]}]},
                 lines(*TOOLS_LINES), "", 1, [("pools", [False])]),
        ]
        self.check_cases(cases, lambda case: check_case(self, case))

    def test_installed_products_json_is_a_bare_list(self):
        cases = [
            ("two products", {"0": [ACTIVE, NOT_ACTIVE]}, [ACTIVE, NOT_ACTIVE], 1),
            ("none", {"0": []}, [], 2),
            ("beside pools", {"0": [TOOLS], "P1": [EXPIRED]}, [TOOLS], 1),
        ]

        def check(case):
            _, answer, products, status = case
            listed = doc("ProductList", items=[{"id": product["id"]} for product in products])
            assert_output(self, run(["-j", "status", "-l"], script={"pools": [answer]}), [listed], status=status,
                          stderr="", calls=QUIET + [("pools", [False])])

        self.check_cases(cases, check)

    def test_all_pools_and_one_pool(self):
        p1 = ("P1", [ACTIVE_LINES, EXPIRED_LINES])
        p2 = ("P2", [TOOLS_LINES])
        p3 = ("P3", [])
        cases = [
            # name, extra args, pools shown (text), status
            ("all pools", [], [p1, p2, p3], 1),
            ("pool with an expired product", ["-p", "P1"], [p1], 1),
            ("pool all activated", ["--pool-id", "P2"], [p2], 0),
            ("empty pool", ["-p", "P3"], [p3], 2),
        ]

        def check(case):
            name, extra, shown, status = case
            calls = QUIET + [("pools", [True])]
            self.assertRun(run(["status", "-l", "-a"] + extra, script={"pools": [self.POOLS]}), status=status,
                           stdout=pool_text(shown), stderr="", calls=calls)
            # The same pools, each with as many products as its text block shows.
            pools = doc("PoolList", items=[
                {"poolId": pool_id, "products": doc("ProductList", items=[doc("ProductStatus")] * len(products))}
                for pool_id, products in shown])
            assert_output(self, run(["status", "-l", "-a", "-j"] + extra, script={"pools": [self.POOLS]}), [pools],
                          status=status, stderr="", calls=calls)

        self.check_cases(cases, check)

    def test_pool_zero_found_by_id_shows_a_bare_list(self):
        script = {"pools": [{"0": [TOOLS], "P1": [EXPIRED]}]}
        self.assertRun(run(["status", "-l", "-a", "-p", "0"], script=script), status=0, stderr="",
                       stdout=lines(*TOOLS_LINES), calls=QUIET + [("pools", [True])])

    def test_failures_of_the_pool_view(self):
        cases = [
            # name, extra args, answer, message
            ("pool not found", ["-a", "-p", "P9"], self.POOLS, "Pool with ID P9 is not found"),
            ("pool id is case-sensitive", ["-a", "-p", "p1"], self.POOLS, "Pool with ID p1 is not found"),
            ("empty map", ["-a"], {}, "The list of available pools is empty"),
            ("empty map, installed view", [], {}, "The list of available pools is empty"),
            ("service error entry", ["-a"], {"": [{"code": 5, "message": "server {down}"}, TOOLS], "P1": [TOOLS]},
             "server {down}"),
            ("service error entry before the pool lookup", ["-a", "-p", "P1"],
             {"": [{"message": "denied"}], "P1": [TOOLS]}, "denied"),
            # An error entry without a record: the tool's own message, never a read past the list.
            ("service error entry without a record", ["-a"], {"": [], "P1": [TOOLS]},
             "The license server reported an error without a message"),
        ]

        def check(case):
            _, extra, answer, message = case
            calls = QUIET + [("pools", ["-a" in extra])]
            self.assertRun(run(["status", "-l"] + extra, script={"pools": [answer]}), status=2, stdout="",
                           stderr=TOOL + message + "\n", calls=calls)
            assert_output(self, run(["status", "-l", "-j"] + extra, script={"pools": [answer]}),
                          [doc("Error", errorCode=2, message=message)], status=2, stderr="", calls=calls)

        self.check_cases(cases, check)

    def test_all_pools_empty(self):
        # The golden pool list.
        script = {"pools": [{"P1": [], "P2": []}]}
        self.assertRun(run(["status", "-l", "-a"], script=script), status=2, stderr="",
                       stdout="Pool ID: P1\n\nPool ID: P2\n", calls=QUIET + [("pools", [True])])
        self.assertRun(run(["status", "-l", "-a", "-j"], script=script), status=2, stderr="",
                       stdout='[{"poolId":"P1","products":[]},{"poolId":"P2","products":[]}]\n',
                       calls=QUIET + [("pools", [True])])


class StatusCommandLine(E2ETestCase):
    """The rules of "status": needs, exclusions, value counts. Nothing runs."""

    def test_rule_violations(self):
        cases = [
            ("-a without -l", ["status", "-a"], 107, "--available requires --list\n"),
            ("-a and -p without -l", ["status", "-a", "-p", "5"], 107, "--available requires --list\n"),
            ("-p without -a", ["status", "-l", "-p", "5"], 107, "--pool-id requires --available\n"),
            ("-c with -o", ["status", "-c", "-o"], 108, "--consumer excludes --product-os\n"),
            ("-o with -l", ["status", "-l", "-o"], 108, "--product-os excludes --list\n"),
            ("-i with -l", ["status", "-i", "5", "-l"], 108, "--product-id excludes --list\n"),
            ("-c with -i", ["status", "-i", "5", "-c"], 108, "--consumer excludes --product-id\n"),
            ("-i without a value", ["status", "-i"], 114, "--product-id: 1 required ID missing\n"),
        ]

        def check(case):
            _, args, status, message = case
            self.assertRun(run(args, script={"pools": [{"P1": [TOOLS]}]}), status=status, stdout="",
                           stderr=message + HINT, calls=[])

        self.check_cases(cases, check)

    def test_pool_id_alone_needs_both(self):
        # Both needs are missing; which one the library names first is its own affair.
        result = run(["status", "-p", "5"])
        self.assertIn(result.stderr, ["--pool-id requires --available\n" + HINT, "--pool-id requires --list\n" + HINT])
        self.assertRun(result, status=107, stdout="", calls=[])


class Health(E2ETestCase):
    """ "health": the service's code is the exit status."""

    def test_health(self):
        full = {"code": 0, "parameters": {"uptime": "90061", "server_name": "lic1", "api_version": "3",
                                          "version": "1.2", "extra": "x"}}
        cases = [
            ("healthy", full, lines("Server health status", "Version: 1.2", "API Version: 3", "Server name: lic1",
                                    "Uptime: 25:01:01"), 0),
            ("healthy, no parameters", {"code": 0}, lines("Server health status"), 0),
            ("failure with a message", {"code": 1, "message": "down {now}", "parameters": {"version": "1.2"}},
             lines("Message: down {now}"), 1),
            ("other failure", {"code": 3, "message": "ignored", "parameters": {"uptime": "3725"}},
             lines("Server health status", "Uptime: 1:02:05"), 3),
            # Truncating division keeps the sign in every part; blanks, a sign and trailing text are read past.
            ("negative uptime", {"code": 0, "parameters": {"uptime": "-61"}},
             lines("Server health status", "Uptime: 0:-1:-1"), 0),
            ("uptime with blanks, sign and unit", {"code": 0, "parameters": {"uptime": " +3725 s"}},
             lines("Server health status", "Uptime: 1:02:05"), 0),
        ]

        def check(case):
            _, answer, text, status = case
            self.assertRun(run(["health"], script={"healthCheck": [answer]}), status=status, stdout=text,
                           stderr="", calls=QUIET + [("healthCheck", [])])

        self.check_cases(cases, check)

    def test_health_json(self):
        cases = [
            # The golden service status, with the uptime as text.
            ("uptime as text", {"code": 0, "parameters": {"uptime": "3725", "version": "1.2"}},
             '{"errorCode":0,"message":"","parameters":{"uptime":"Uptime: 1:02:05","version":"1.2"},'
             '"type":"ServiceStatus"}\n', 0),
            ("negative uptime", {"code": 0, "parameters": {"uptime": "-61"}}, [doc("ServiceStatus")], 0),
            ("no parameters", {"code": 4, "message": "m"}, [doc("ServiceStatus")], 4),
            # Quote, backslash and control characters come back as they were sent.
            ("escapes", {"code": 1, "message": 'q"b\\s\n\x01 \u00e9 \x7f'},
             [doc("ServiceStatus", message='q"b\\s\n\x01 \u00e9 \x7f')], 1),
        ]

        def check(case):
            _, answer, stdout, status = case
            assert_output(self, run(["health", "-j"], script={"healthCheck": [answer]}), stdout, status=status,
                          stderr="", calls=QUIET + [("healthCheck", [])])

        self.check_cases(cases, check)


class SharedFlags(E2ETestCase):
    """-j and -v work the same before and after the subcommand name; logVerbose
    is called twice and the second call, made before the command, is final."""

    def test_placement(self):
        script = {"clientStatus": [REGISTERED]}
        text = lines(*REGISTERED_LINES)
        document = [doc("ClientStatus")]
        cases = [
            # name, args, stdout, logVerbose values
            ("no flag", ["status", "-c"], text, (False, False)),
            ("-j before", ["-j", "status", "-c"], document, (False, False)),
            ("-j after", ["status", "-c", "-j"], document, (False, False)),
            ("--json between", ["status", "--json", "-c"], document, (False, False)),
            ("-j twice in both places", ["-j", "-j", "status", "-j", "-c", "-j"], document, (False, False)),
            # The subcommand's own callback runs before the root's -v is applied.
            ("-v before", ["-v", "status", "-c"], text, (False, True)),
            ("-v after", ["status", "-c", "-v"], text, (True, True)),
            ("--verbose both places, with -j", ["--verbose", "-j", "status", "-v", "-c"], document, (True, True)),
        ]

        def check(case):
            _, args, stdout, (first, final) = case
            assert_output(self, run(args, script=script), stdout, status=0, stderr="",
                          calls=verbose_calls(first, final) + [("clientStatus", [])])

        self.check_cases(cases, check)

    def test_health_with_flags_after_the_name(self):
        assert_output(self, run(["health", "-v", "-j"], script={"healthCheck": [{"code": 2}]}),
                      [doc("ServiceStatus")], status=2, stderr="",
                      calls=verbose_calls(True, True) + [("healthCheck", [])])


class CommandLineErrors(E2ETestCase):
    """Errors of the command line as a whole: the library's message and code, no command."""

    def test_errors(self):
        cases = [
            # name, args, status, message, logVerbose values
            ("no arguments", [], 106, "A subcommand is required\n", ()),
            ("only a root flag", ["-j", "-v"], 106, "A subcommand is required\n", ()),
            # Left-over words are found only after the subcommand has been parsed
            # and its parse-complete callback has run: one logVerbose, with the
            # subcommand's view of -v, and no command.
            ("unknown root option", ["-x", "status"], 109, "The following argument was not expected: -x\n", (False,)),
            ("unknown option", ["status", "-v", "-x"], 109, "The following argument was not expected: -x\n",
             (True,)),
            ("two subcommand names", ["status", "health"], 109,
             "The following argument was not expected: health\n", (False,)),
            ("version after the name", ["status", "-c", "-V"], 109,
             "The following argument was not expected: -V\n", (False,)),
            # The library names several left-over words last first.
            ("two left-over words", ["-v", "status", "a", "b"], 109,
             "The following arguments were not expected: b a\n", (False,)),
        ]

        def check(case):
            _, args, status, message, verbose = case
            self.assertRun(run(args, script={"clientStatus": [REGISTERED]}), status=status, stdout="",
                           stderr=message + HINT, calls=[("logVerbose", [value]) for value in verbose])

        self.check_cases(cases, check)


if __name__ == "__main__":
    unittest.main()
