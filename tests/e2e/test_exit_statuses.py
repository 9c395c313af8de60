"""End-to-end tests of how a run ends: output that could not be written fails
the run as GNU coreutils' close_stdout does, and a service code that an exit
status cannot carry becomes the command's generic failure status."""

import unittest

from e2e import E2ETestCase, run

WRITE_ERROR = "kelmo-subscription: write error: No space left on device\n"

# Answers with output for every form below.
SCRIPT = {
    "clientStatus": [{"code": 0, "parameters": {"uuid": "c-1"}}],
    "keosProductStatus": [{"code": 0, "id": "1001", "name": "Kelmo OS"}],
    "healthCheck": [{"code": 0, "parameters": {"version": "1.0"}}],
    "config": [{"code": 0, "values": [["server", "url", "https://lic.example"]]}],
    "reposStatus": [{"code": 0, "repos": {"main": {"isEnabled": 1}}}],
    "pools": [{"7": [{"code": 0, "id": "1001", "name": "Kelmo OS"}]}],
}


class WriteErrors(E2ETestCase):
    """Standard output on a full device: one error line, status 1."""

    def test_full_standard_output(self):
        cases = [
            # name, arguments
            ("health", ["health"]),
            ("settings list", ["config", "-l"]),
            ("repositories as JSON", ["-j", "repos", "-l", "-a"]),
            ("summary", ["status"]),
            ("pools", ["status", "-l", "-a"]),
            ("registration with a prompt", ["register", "-p", "pw"]),
            ("help", ["--help"]),
            ("version", ["--version"]),
        ]

        def check(case):
            _, args = case
            with open("/dev/full", "wb") as full:
                result = run(args, script=SCRIPT, stdin=b"demo\n", stdout=full)
            self.assertRun(result, status=1, stderr=WRITE_ERROR)

        self.check_cases(cases, check)

    def test_a_large_listing(self):
        # Larger than any stdio buffer: the write fails while rendering.
        pools = {str(n): [{"code": 0, "id": str(n), "name": "x" * 200}] for n in range(2000)}
        with open("/dev/full", "wb") as full:
            result = run(["status", "-l", "-a"], script={"pools": [pools]}, stdout=full)
        self.assertRun(result, status=1, stderr=WRITE_ERROR)

    def test_nothing_written_is_no_write_error(self):
        # The pool view's own failure writes only to standard error.
        with open("/dev/full", "wb") as full:
            result = run(["status", "-l", "-a", "-p", "9"], script=SCRIPT, stdout=full)
        self.assertRun(result, status=2, stderr="kelmo-subscription: Pool with ID 9 is not found\n")

    def test_full_standard_error(self):
        # Nothing can be said about it, but the status tells.
        cases = [
            # name, arguments, status
            ("tool's error line", ["status", "-l", "-a", "-p", "9"], 1),
            ("command-line error", ["status", "--bogus"], 1),
            ("no error line to write", ["health"], 0),
        ]

        def check(case):
            _, args, status = case
            with open("/dev/full", "wb") as full:
                result = run(args, script=SCRIPT, stderr=full)
            self.assertEqual(result.returncode, status)

        self.check_cases(cases, check)


class ServiceCodesAsStatuses(E2ETestCase):
    """A service code passed through as the status must fit 0 to 103; any
    other gives the command's generic failure, and is shown as it came."""

    # name, arguments, operation answered, its generic failure status
    FORMS = [
        ("status -c", ["status", "-c"], "clientStatus", 1),
        ("status -o", ["status", "-o"], "keosProductStatus", 5),
        ("status -i", ["status", "-i", "7"], "productStatus", 5),
        ("health", ["health"], "healthCheck", 1),
        ("clear", ["clear"], "clear", 1),
        ("config -l", ["config", "-l"], "config", 1),
        ("config -a", ["config", "-a"], "config", 1),
        ("repos -e", ["repos", "-e", "main"], "reposCommand", 1),
        ("repos -u", ["repos", "-u"], "reposGetCertificate", 1),
    ]

    def test_codes(self):
        cases = [
            # code from the service, status expected (None: the form's generic failure)
            (0, 0), (3, 3), (103, 103),
            (104, None),  # would read as a command line error
            (255, None), (256, None),  # 256 would read as success
            (-1, None), (2147483647, None), (-2147483648, None),
        ]
        for name, args, op, generic in self.FORMS:
            for code, expected in cases:
                with self.subTest(f"{name} code {code}"):
                    result = run(args + ["-j"], script={op: [{"code": code}]})
                    self.assertEqual(result.returncode, generic if expected is None else expected, result.stderr)
                    # The record is shown with the code as it came.
                    self.assertIn(f'"errorCode":{code},', result.stdout)

    def test_summary_is_not_success_on_code_256(self):
        result = run(["status", "-j"], script={"clientStatus": [{"code": 256}]})
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
