"""End-to-end test of hostile input: every option of every subcommand gets empty,
very long, non-UTF-8, control-character, escape-sequence, format-brace,
leading-dash and path-traversal values, on the scripted and the local service,
and the scripted service answers with braces and odd bytes. The tool must never
end by a signal or a sanitizer report, never treat a brace it did not write as
a format, never write outside the path it was given, never let a text it did
not write steer the terminal, and answer each run with a clear error or its
normal result."""

import io
import json
import os
import re
import shutil
import tarfile
import tempfile
import unittest
from pathlib import Path
from typing import NamedTuple, Optional

from e2e import E2ETestCase, run

# The kernel refuses a single argument of 128 KiB or more (MAX_ARG_STRLEN), so
# one value is nearly that long (room left for "--option="); a megabyte goes in
# as several values of a list option, or through standard input at the prompts.
LONGEST_ARGUMENT = 128 * 1024 - 64
MEGABYTE = 1024 * 1024

VALUES = [
    ("empty", b""),
    ("long", b"L" * LONGEST_ARGUMENT),
    ("non-utf8", b"\xff\xfe\xc3(\x80 \xed\xa0\x80"),
    ("control", b"a\x01\x02\x07\x08\x0b\x0c\r\x7fz"),
    ("escape", b"\x1b[31mred\x1b[0m\x1b]0;title\x07\x1b[2J"),
    ("line-break", b"first\nsecond"),
    ("braces", b"{}"),
    ("braces-time", b"{:%Y}"),
    ("braces-nested", b"{0}{1:>{2}}"),
    ("braces-wide", b"{:>2147483647}"),
    ("brace-open", b"{"),
    ("printf", b"%s%n%x"),
    ("dash", b"-"),
    ("double-dash", b"--"),
    ("leading-dash", b"-x"),
    ("option-like", b"--json"),
    ("traversal", b"../../hostile"),
    ("traversal-deep", b"a/../../../hostile"),
]

# What fmt says when a brace reaches it as a format: none of it may show.
FORMAT_ERRORS = [b"argument not found", b"invalid format", b"missing '}'", b"invalid type specifier",
                 b"number is too big", b"unmatched '}'", b"format_error", b"invalid fill"]
SANITIZER_REPORTS = [b"Sanitizer", b"runtime error:", b"terminate called", b"LeakSanitizer"]

# Exit statuses the tool gives: its own, the command line's (104: a flag given
# a value that is not a truth value), and the codes the script passes through.
KNOWN_STATUSES = {0, 1, 2, 3, 4, 5, 104, 105, 106, 107, 108, 109, 114}


class Option(NamedTuple):
    subcommand: str
    short: str
    long: str
    before: tuple = ()  # what the option needs besides itself
    op: Optional[str] = None  # the service call that receives the value
    arg: int = 0  # its place in that call's arguments
    transform: str = "same"  # "archive": ".tar.gz" appended
    is_list: bool = False


VALUE_OPTIONS = [
    Option("register", "-u", "--username", ("-p", "pw"), "registerClient", 0),
    Option("register", "-p", "--password", ("-u", "user"), "registerClient", 1),
    Option("register", "-s", "--server-url", ("-u", "user", "-p", "pw"), "registerClient", 2),
    Option("register", "-o", "--organization", ("-u", "user", "-p", "pw"), "registerClient", 3),
    Option("unregister", "-s", "--server-url", (), "unregisterClient", 0),
    Option("attach", "-p", "--pool-id", (), "attach", 0),
    Option("status", "-i", "--product-id", (), "productStatus", 0),
    Option("status", "-p", "--pool-id", ("-l", "-a")),
    Option("import", "-f", "--file", (), "import", 0, "archive"),
    Option("export", "-f", "--file", (), "exportData", 0, "archive"),
    Option("export", "-i", "--product-id", ("-f", "out"), is_list=True),
    Option("remove", "-s", "--serial", (), "remove", 0),
    Option("remove", "-p", "--pool-id", (), "removeByPool", 0),
    Option("config", "-g", "--get", (), is_list=True),
    Option("config", "-s", "--set", (), is_list=True),
    Option("repos", "-e", "--enable", (), "reposCommand", 0),
    Option("repos", "-d", "--disable", (), "reposCommand", 0),
]

FLAGS = [("", "--verbose"), ("", "--json"), ("", "--version"), ("", "--help"),
         ("register", "--force"), ("register", "--auto-attach"), ("status", "--consumer"),
         ("status", "--product-os"), ("status", "--list"), ("status", "--available"), ("config", "--list"),
         ("config", "--validate"), ("repos", "--list"), ("repos", "--available"), ("repos", "--enabled"),
         ("repos", "--disabled"), ("repos", "--enable-all"), ("repos", "--disable-all"),
         ("repos", "--update-cert"), ("health", "--json"), ("clear", "--verbose")]

BRACES = "{} {:%Y} {0:>{1}} %s%n {"
ODD = "\u001b[31m\u0000\u0007\b\u00ff\ufffd\u202e\r\u007f\u009b\u2066"

# What may not reach a terminal raw: C0 controls but line feed and tab, DEL,
# C1 controls (also a stray byte 0x80 to 0x9F, which surrogateescape decodes
# to U+DC80 to U+DC9F) and the BiDi controls.
BIDI_CONTROLS = {0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def terminal_controls(data: bytes) -> list:
    """The characters of data that would steer a terminal, with their offsets."""
    found = []
    for offset, char in enumerate(data.decode("utf-8", "surrogateescape")):
        code = ord(char)
        if ((code < 0x20 and char not in "\n\t") or 0x7F <= code <= 0x9F or 0xDC80 <= code <= 0xDC9F
                or code in BIDI_CONTROLS):
            found.append((offset, hex(code)))
    return found


def is_json_lines(data: bytes) -> bool:
    try:
        for line in data.splitlines():
            if line.strip():
                json.loads(line)
    except ValueError:
        return False
    return True
# Every answer carries braces and odd characters; the codes stay within what
# each operation knows, so the exit status stays in KNOWN_STATUSES.
SCRIPT = {
    "registerClient": [{"code": 0, "message": BRACES, "parameters": {BRACES: ODD}}],
    "unregisterClient": [{"code": 1, "message": BRACES + ODD}],
    "clientStatus": [{"code": 0, "message": BRACES, "parameters": {"uuid": BRACES, "k" + ODD: ODD}}],
    "attach": [{"code": 2, "activatedProductIds": [BRACES, ODD], "message": BRACES + ODD}],
    "autoAttach": [{"code": 1, "attachResults": [{"code": 2, "message": BRACES}], "message": ODD}],
    "remove": [{"code": 0, "message": BRACES, "serial": ODD}],
    "pools": [{"0": [{"code": 0, "id": "1", "name": BRACES, "message": ODD, "licenseStartDate": 0,
                      "licenseEndDate": 9223372036854775807}],
               "7": [{"code": 3, "id": BRACES, "name": ODD, "licenseEndDate": -9223372036854775808}]}],
    "productStatus": [{"code": 5, "message": BRACES, "name": ODD}],
    "keosProductStatus": [{"code": 0, "id": "1001", "name": BRACES + ODD}],
    "exportData": [False],
    "import": [[{"code": 0, "id": BRACES, "name": ODD}, {"code": 3, "message": BRACES}]],
    "config": [{"code": 4, "message": BRACES, "value": ODD, "values": [[BRACES, ODD, BRACES]]}],
    "clear": [{"code": 0, "message": BRACES}],
    "healthCheck": [{"code": 0, "message": BRACES, "parameters": {BRACES: ODD}}],
    "removeByPool": [{"code": 0, "message": BRACES + ODD}],
    "reposCommand": [{"code": 1, "message": BRACES, "repos": {BRACES: {"url": ODD, "suite": BRACES}}}],
    "reposGetCertificate": [{"code": 2, "message": BRACES + ODD}],
    "reposStatus": [{"code": 0, "repos": {BRACES: {"url": ODD, "isEnabled": 1, "components": [BRACES]},
                                          ODD: {"isEnabled": -1, "options": {BRACES: [ODD]}}}}],
}


def logged(value: bytes) -> str:
    """A value as the call log shows it: invalid UTF-8 as U+FFFD, runs of them
    folded, as the decoders may differ in how many they write."""
    return re.sub("\ufffd+", "\ufffd", value.decode("utf-8", "replace"))


def expected_argument(option: Option, value: bytes) -> str:
    if option.transform == "archive":
        value += b".tar.gz"
    return logged(value)


def looks_like_option(value: bytes) -> bool:
    return value.startswith(b"-") and value != b"-"


class SaneRunMixin:
    """The checks every run must pass, whatever its input."""

    def assertSane(self, result, json_mode=False):
        self.assertGreaterEqual(result.returncode, 0, f"ended by signal {-result.returncode}: "
                                f"{result.stderr_bytes[-2000:]!r}")
        both = result.stdout_bytes + result.stderr_bytes
        for report in SANITIZER_REPORTS + FORMAT_ERRORS:
            self.assertNotIn(report, both, "a sanitizer report or a format error")
        self.assertIn(result.returncode, KNOWN_STATUSES, f"stderr: {result.stderr_bytes[-500:]!r}")
        if result.returncode != 0:
            # A clear answer: an error line, or the service's record, which
            # some forms print on standard output.
            self.assertTrue(result.stderr_bytes.strip() or result.stdout_bytes.strip(),
                            "a failure without any message")
        if json_mode and result.returncode < 100:
            for line in result.stdout_bytes.splitlines():
                json.loads(line.decode("utf-8"))  # only valid UTF-8 JSON documents
        # Text is shown escaped; JSON keeps its exact bytes, its escaping
        # already makes the controls inert for a JSON reader.
        self.assertEqual(terminal_controls(result.stderr_bytes), [], f"standard error {result.stderr_bytes[:500]!r}")
        if not is_json_lines(result.stdout_bytes):
            self.assertEqual(terminal_controls(result.stdout_bytes), [],
                             f"standard output {result.stdout_bytes[:500]!r}")


class ScriptedHostileValuesTest(SaneRunMixin, E2ETestCase):
    """Every value option, every hostile value, in text and in JSON mode."""

    def check_value_option(self, option: Option, name: str, value: bytes, form: str, json_mode: bool):
        if form == "separate":
            words = [option.short, value]
        else:
            words = [option.long.encode() + b"=" + value]
        args = [option.subcommand, *option.before, *words] + (["-j"] if json_mode else [])
        result = run(args, script=SCRIPT, stdin=b"user\npassword\n")
        self.assertSane(result, json_mode)
        if option.op is None:
            return
        received = [call["args"] for call in result.calls if call["op"] == option.op]
        # A value that looks like an option, or an empty one, may rightly
        # never reach the service; any other value reaches it unchanged.
        dashes = looks_like_option(value) and form == "separate"
        if value and not dashes and not (option.short == "-i" and option.subcommand == "status"):
            self.assertEqual(len(received), 1, f"{option.op} not called once; stderr {result.stderr!r}")
        if not value and option.op == "registerClient":
            return  # an empty name or password is asked for at the prompt
        for arguments in received:
            got = arguments[option.arg]
            self.assertEqual(re.sub("\ufffd+", "\ufffd", got), expected_argument(option, value),
                             "the value reached the service changed")

    def test_every_value_option(self):
        for option in VALUE_OPTIONS:
            for name, value in VALUES:
                for form, json_mode in (("separate", True), ("joined", False)):
                    with self.subTest(f"{option.subcommand} {option.long} {name} {form}"):
                        self.check_value_option(option, name, value, form, json_mode)

    def test_a_megabyte_through_list_options(self):
        pieces = [bytes([ord("a") + i]) * LONGEST_ARGUMENT for i in range(MEGABYTE // LONGEST_ARGUMENT + 1)]
        for args, op in ((["config", "-g", *pieces], None), (["config", "-s", *[p + b".k=v" for p in pieces]], None),
                         (["export", "-f", "out", "-i", *pieces], "exportData")):
            with self.subTest(args[:2]):
                result = run(args, script=SCRIPT)
                self.assertSane(result)
                if op:
                    sent = [call["args"][1] for call in result.calls if call["op"] == op]
                    self.assertEqual(sent, [sorted(p.decode() for p in pieces)])

    def test_a_megabyte_at_the_prompts(self):
        user = b"u{}" * (MEGABYTE // 3)
        password = b"p\x1b[0m{:%Y}" * (MEGABYTE // 10)
        result = run(["register"], script=SCRIPT, stdin=user + b"\n" + password + b"\n")
        self.assertSane(result)
        sent = [call["args"][:2] for call in result.calls if call["op"] == "registerClient"]
        self.assertEqual(sent, [[user.decode(), password.decode()]])

    def test_flags_given_values(self):
        # To a flag every word is alike: a few kinds keep the run short.
        kinds = ("empty", "non-utf8", "escape", "braces-time", "option-like")
        for subcommand, flag in FLAGS:
            for name, value in [v for v in VALUES if v[0] in kinds]:
                with self.subTest(f"{subcommand} {flag}={name}"):
                    args = ([subcommand] if subcommand else []) + [flag.encode() + b"=" + value]
                    if not subcommand:
                        args.append("health")
                    self.assertSane(run(args, script=SCRIPT))

    def test_stray_words_and_subcommand_names(self):
        for name, value in VALUES:
            with self.subTest(name):
                self.assertSane(run([value], script=SCRIPT))
                self.assertSane(run(["status", value], script=SCRIPT))
                self.assertSane(run(["-j", "health", value], script=SCRIPT), json_mode=True)


class ScriptedHostileAnswersTest(SaneRunMixin, E2ETestCase):
    """Every subcommand form on answers full of braces and odd bytes: the
    braces come out as they went in."""

    FORMS = [["register", "-u", "u", "-p", "p", "-a"], ["unregister"], ["attach", "-p", "7"], ["status"],
             ["status", "-c"], ["status", "-o"], ["status", "-i", "7"], ["status", "-l"], ["status", "-l", "-a"],
             ["status", "-l", "-a", "-p", "7"], ["health"], ["remove", "-s", "1"], ["remove", "-p", "7"],
             ["clear"], ["import", "-f", "x"], ["export", "-f", "x"], ["config", "-l"], ["config", "-a"],
             ["config", "-g", "a.b"], ["config", "-s", "a.b=c"], ["repos"], ["repos", "-l", "-a"],
             ["repos", "-e", "r"], ["repos", "-n"], ["repos", "-u"]]

    def test_every_form_on_hostile_answers(self):
        for form in self.FORMS:
            for json_mode in (False, True):
                with self.subTest(" ".join(form) + (" -j" if json_mode else "")):
                    result = run(form + (["-j"] if json_mode else []), script=SCRIPT)
                    self.assertSane(result, json_mode)

    def test_service_braces_are_printed_as_written(self):
        # Forms whose output shows the service's message.
        for form in (["attach", "-p", "7"], ["remove", "-p", "7"], ["status", "-i", "7"], ["repos", "-u"],
                     ["import", "-f", "x"], ["config", "-l"]):
            with self.subTest(" ".join(form)):
                text = run(form, script=SCRIPT)
                self.assertIn(BRACES, text.stdout + text.stderr)
                documents = [json.loads(line) for line in run(form + ["-j"], script=SCRIPT).stdout.splitlines()]
                self.assertIn(BRACES, json.dumps(documents, ensure_ascii=False))

    def test_user_braces_are_printed_as_written(self):
        result = run(["config", "-g", "{:%Y}", "-s", "x"], script=SCRIPT)
        self.assertEqual(result.returncode, 108)
        result = run(["config", "-g", "{:%Y}{}"], script=SCRIPT)
        self.assertIn('"{:%Y}{}"', result.stderr)
        result = run(["status", "-l", "-a", "-p", "{0:>{1}}"], script=SCRIPT)
        self.assertSane(result)
        self.assertIn("{0:>{1}}", result.stderr)


# A text that tries every way of steering a terminal: an OSC title, a
# carriage return, DEL, C1 CSI and NEL, the BiDi override, isolate and mark,
# NUL; and how the tool shows it.
STEERING = "<\u001b]0;t\u0007\r\u007f\u009b\u0085\u202e\u2066\u061c\u0000>"
STEERING_SHOWN = "<\\x1b]0;t\\x07\\x0d\\x7f\\x9b\\x85\\u{202e}\\u{2066}\\u{061c}\\x00>"
_PRODUCT = {"code": 0, "id": STEERING, "name": STEERING, "serial": STEERING,
            "parameters": {"support_id": STEERING, "version": STEERING}}
_FAILED_PRODUCT = {"code": 5, "id": STEERING, "name": STEERING, "message": STEERING}
# Every text field that some text view shows holds STEERING.
STEERING_SCRIPT = {
    "registerClient": [{"code": 0, "message": STEERING, "parameters": {"uuid": STEERING}}],
    "unregisterClient": [{"code": 2, "message": STEERING, "parameters": {"uuid": STEERING}}],
    "clientStatus": [{"code": 2, "message": STEERING, "parameters": {"uuid": STEERING}}],
    "attach": [{"code": 0, "activatedProductIds": [STEERING]}],
    "autoAttach": [{"code": 1, "message": STEERING,
                    "attachResults": [{"code": 2, "message": STEERING}, {"code": 0, "activatedProductIds": [STEERING]}]}],
    "remove": [{"code": 1, "message": STEERING}],
    "removeByPool": [{"code": 0, "message": STEERING}],
    "pools": [{STEERING: [_PRODUCT], "7": [_FAILED_PRODUCT]}],
    "productStatus": [_FAILED_PRODUCT],
    "keosProductStatus": [_PRODUCT],
    "import": [[_PRODUCT, _FAILED_PRODUCT]],
    "config": [{"code": 3, "message": STEERING, "value": STEERING, "values": [[STEERING, STEERING, STEERING]]}],
    "clear": [{"code": 1, "message": STEERING}],
    "healthCheck": [{"code": 0, "parameters": {"version": STEERING, "api_version": STEERING,
                                               "server_name": STEERING, "uptime": STEERING}}],
    "reposCommand": [{"code": 1, "message": STEERING, "repos": {STEERING: {}}}],
    "reposGetCertificate": [{"code": 2, "message": STEERING, "repos": {STEERING: {"isEnabled": 1}}}],
    "reposStatus": [{"code": 0, "repos": {STEERING: {"isEnabled": 1}}}],
}


def strings_of(value) -> set:
    """Every string of a JSON value, keys included."""
    if isinstance(value, str):
        return {value}
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    found = set()
    for key, item in items:
        found |= strings_of(key) | strings_of(item)
    return found


class TerminalSteeringTest(E2ETestCase):
    """Texts the tool did not write reach the terminal as visible escapes, in
    every field that text output shows; JSON keeps them exactly."""

    # Forms whose text shows a service text; the others only check that
    # nothing steers.
    FORMS = [(form, form not in (["export", "-f", "x"], ["config", "-g", "a.b"], ["config", "-s", "a.b=c"]))
             for form in ScriptedHostileAnswersTest.FORMS]

    def test_every_form_shows_service_texts_escaped(self):
        for form, shows_service_text in self.FORMS:
            with self.subTest(" ".join(form)):
                result = run(form, script=STEERING_SCRIPT)
                both = result.stdout_bytes + result.stderr_bytes
                self.assertEqual(terminal_controls(both), [], f"{both[:800]!r}")
                if shows_service_text:
                    self.assertIn(STEERING_SHOWN.encode(), both)

    def test_exact_lines(self):
        shown = STEERING_SHOWN
        cases = [
            ("client", ["status", "-c"], f"Message: {shown}\nRegistration status: Unknown\nClient ID: {shown}\n", ""),
            ("repository list", ["repos", "-l", "-a"], f"Available repositories:\n{shown}: Enabled\n", ""),
            ("switch refused", ["repos", "-e", "r"], "", f"Error to enable repository {shown}: {shown}\n"),
            ("settings", ["config", "-l"], f'{shown}.{shown}="{shown}"\n', f"{shown}\n"),
            ("removal refused", ["remove", "-p", "7"], "",
             f"kelmo-subscription: Failed to remove activation: {shown}\n"),
        ]
        for name, args, stdout, stderr in cases:
            with self.subTest(name):
                result = run(args, script=STEERING_SCRIPT)
                self.assertRun(result, stdout=stdout, stderr=stderr)

    def test_json_keeps_the_texts_exactly(self):
        for form in (["status", "-c"], ["status", "-l", "-a"], ["config", "-l"], ["repos", "-u"], ["health"]):
            with self.subTest(" ".join(form)):
                result = run(form + ["-j"], script=STEERING_SCRIPT)
                self.assertEqual(result.stderr, "")
                documents = [json.loads(line) for line in result.stdout_bytes.splitlines()]
                self.assertIn(STEERING, strings_of(documents))
                # The C0 controls as JSON escapes, the rest as raw UTF-8.
                self.assertIn(b"<\\u001b]0;t\\u0007\\r\x7f\xc2\x9b", result.stdout_bytes)

    def test_user_values_echoed_in_error_lines(self):
        cases = [
            ("pool ID with invalid UTF-8", [b"status", b"-l", b"-a", b"-p", b"\xff\xc2\x9b\x1b[2J\xe2\x80\xae"], 2,
             b"kelmo-subscription: Pool with ID \xff\\x9b\\x1b[2J\\u{202e} is not found\n"),
            ("setting name of -g", [b"config", b"-g", b"a\x1b]52;c;eA==\x07b"], 1,
             b'kelmo-subscription: Incorrect option "a\\x1b]52;c;eA==\\x07b"\n'),
            ("the command line's own error", [b"status", b"x\rforged\x9b"], 109,
             b"The following argument was not expected: x\\x0dforged\\x9b\nRun with --help for more information.\n"),
            ("the validator's error", [b"status", b"-i", b"\x1b[2J"], 105,
             b"--product-id: Invalid ID \\x1b[2J. Product ID must contain only digits\n"
             b"Run with --help for more information.\n"),
        ]
        for name, args, status, stderr in cases:
            with self.subTest(name):
                self.assertRun(run(args, script={"pools": [{"1": []}]}), status=status, stdout=b"", stderr=stderr)


def snapshot(top: Path, skip: Optional[Path] = None) -> dict:
    """Every file under top (names as bytes) with its size and change time."""
    found = {}
    for directory, dirs, files in os.walk(bytes(top)):
        if skip is not None and Path(os.fsdecode(directory)) == skip:
            dirs[:] = []
            continue
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            found[path] = (info.st_size, info.st_mtime_ns)
    return found


ROOT_FILES = re.compile(rb"(state\.json|catalogue\.json|kelmo-subscription\.conf|repository-access\.cert|"
                        rb"service\.log(\.1)?|\.lock|journal|repository-credentials|"
                        rb"apt/etc/apt/(sources\.list\.d/kelmo-[A-Za-z0-9][A-Za-z0-9._-]*\.sources|"
                        rb"keyrings/kelmo-[A-Za-z0-9][A-Za-z0-9._-]*\.asc|auth\.conf\.d/kelmo-subscription\.conf))")


class LocalHostileValuesTest(SaneRunMixin, E2ETestCase):
    """On the local service, which writes files: each hostile value leaves the
    files outside the state root as they were, but for the one archive that
    "export" was asked to write, and inside the root only the service's own."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Path(tempfile.mkdtemp(prefix="kelmo-hostile-"))
        cls.root = cls.sandbox / "state" / "root"
        cls.cwd = cls.sandbox / "one" / "two" / "cwd"
        cls.cwd.mkdir(parents=True)
        cls.env = {"KELMO_SUBSCRIPTION_ROOT": str(cls.root)}
        # A registered machine with activations, so that every operation has
        # something to act on.
        for args in (["register", "-u", "demo", "-p", "demo-password"], ["attach", "-p", "4001"],
                     ["attach", "-p", "4002"], ["repos", "-e", "kelmo-os-main"]):
            result = run(args, library="local", env=cls.env, cwd=cls.cwd)
            assert result.returncode == 0, (args, result.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.sandbox, ignore_errors=True)

    def run_local(self, args, json_mode=False, allowed=()):
        before = snapshot(self.sandbox, skip=self.root)
        root_before = snapshot(self.root)
        result = run(args + (["-j"] if json_mode else []), library="local", env=self.env, cwd=self.cwd)
        self.assertSane(result, json_mode)
        after = snapshot(self.sandbox, skip=self.root)
        changed = {path for path in set(before) | set(after) if before.get(path) != after.get(path)}
        self.assertEqual(changed - set(allowed), set(), "files changed outside the state root")
        for path in set(snapshot(self.root)) - set(root_before):
            relative = os.path.relpath(path, bytes(self.root))
            self.assertRegex(relative, ROOT_FILES, "a file the service does not keep in its root")
        return result

    def test_every_value_option(self):
        for option in VALUE_OPTIONS:
            if option.subcommand in ("register", "unregister"):
                continue  # below, on their own root: they change the registration
            for name, value in VALUES:
                allowed = ()
                if option.subcommand == "export" and option.short == "-f":
                    target = os.path.normpath(os.path.join(bytes(self.cwd), value + b".tar.gz"))
                    allowed = (target,)
                with self.subTest(f"{option.subcommand} {option.long} {name}"):
                    result = self.run_local([option.subcommand, *option.before, option.short, value], json_mode=True,
                                            allowed=allowed)
                    for path in allowed:
                        if os.path.lexists(path):
                            os.remove(path)
                    if allowed and not looks_like_option(value) and result.returncode == 0:
                        self.assertTrue(result.stdout)

    def test_registration_values(self):
        for option in VALUE_OPTIONS:
            if option.subcommand not in ("register", "unregister"):
                continue
            for name, value in VALUES:
                with self.subTest(f"{option.subcommand} {option.long} {name}"):
                    self.run_local([option.subcommand, "-f" if option.subcommand == "register" else "-v",
                                    *option.before, option.short, value])
        # Put the registration back for the other tests.
        run(["register", "-f", "-u", "demo", "-p", "demo-password"], library="local", env=self.env, cwd=self.cwd)

    def test_export_writes_only_where_asked(self):
        for name, value in (("plain", b"plain"), ("traversal", b"../../out"), ("braces", b"{}{:%Y}"),
                            ("non-utf8", b"\xff\xfeout"), ("escape", b"\x1b[2Jout"),
                            ("inside-sandbox", os.fsencode(self.sandbox / "abs"))):
            with self.subTest(name):
                target = os.path.normpath(os.path.join(bytes(self.cwd), value + b".tar.gz"))
                result = self.run_local(["export", "-f", value], allowed=(target,))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(target), "the archive is not where it was asked for")
                self.assertEqual(result.stderr, "")
                os.remove(target)

    def test_service_log_keeps_one_event_per_line(self):
        # A line feed in a pool ID once forged a timestamped line of its own.
        pool = b"nosuch\n2024-01-01T00:00:00Z forged \x1b[2J"
        log = self.root / "service.log"
        before = log.read_bytes() if log.exists() else b""
        result = self.run_local(["attach", "-v", "-p", pool])
        self.assertEqual(result.returncode, 1)
        message = (b"Pool nosuch\\x0a2024-01-01T00:00:00Z forged \\x1b[2J is not known to the license server "
                   b"Kelmo demo license server")
        self.assertEqual(result.stderr_bytes, b"kelmo-subscription-service: " + message + b"\n")
        added = log.read_bytes()[len(before):]
        self.assertRegex(added, re.compile(rb"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ " + re.escape(message) + rb"\n\Z"))

    def hostile_archive(self, name: str, entries) -> bytes:
        """A tar.gz of (name, kind, content) entries, written in the sandbox."""
        path = self.cwd / name
        with tarfile.open(path, "w:gz") as archive:
            for entry, kind, content in entries:
                info = tarfile.TarInfo(entry)
                if kind == "file":
                    info.size = len(content)
                    archive.addfile(info, io.BytesIO(content))
                else:
                    info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                    info.linkname = content
                    archive.addfile(info)
        return os.fsencode(path)

    def test_import_of_hostile_archives_writes_nothing(self):
        manifest = json.dumps({"format": "kelmo-subscription-activations", "version": 1,
                               "activations": 1}).encode()
        cases = [
            ("traversal", [("kelmo-activations/manifest.json", "file", manifest),
                           ("../../escaped.json", "file", b"{}")]),
            ("absolute", [("/tmp/kelmo-hostile-absolute.json", "file", b"{}")]),
            ("symlink", [("kelmo-activations/manifest.json", "file", manifest),
                         ("kelmo-activations/1.json", "symlink", "/etc/passwd")]),
            ("hardlink", [("kelmo-activations/1.json", "hardlink", "../../etc/passwd")]),
            ("braces", [("kelmo-activations/manifest.json", "file", manifest),
                        ("kelmo-activations/{}.json", "file", b"{:%Y}")]),
            ("foreign", [("kelmo-activations/manifest.json", "file", manifest), ("evil.sh", "file", b"#!/bin/sh")]),
        ]
        for name, entries in cases:
            with self.subTest(name):
                archive = self.hostile_archive(f"hostile-{name}.tar.gz", entries)
                status_before = run(["status", "-l", "-a", "-j"], library="local", env=self.env, cwd=self.cwd)
                result = self.run_local(["import", "-f", archive])
                self.assertNotEqual(result.returncode, 0, "a hostile archive was imported")
                self.assertFalse(os.path.lexists("/tmp/kelmo-hostile-absolute.json"))
                status_after = run(["status", "-l", "-a", "-j"], library="local", env=self.env, cwd=self.cwd)
                self.assertEqual(status_after.stdout, status_before.stdout, "the refused import changed the state")
                os.remove(archive)


if __name__ == "__main__":
    unittest.main()
