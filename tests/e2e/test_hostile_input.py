"""End-to-end test of hostile input: every option of every subcommand gets empty,
very long, non-UTF-8, control-character, escape-sequence, format-brace,
leading-dash and path-traversal values, on the scripted and the local service,
and the scripted service answers with braces and odd bytes. The tool must never
end by a signal or a sanitizer report, never treat a brace it did not write as
a format, never write outside the path it was given, and answer each run with
a clear error or its normal result."""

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
ODD = "\u001b[31m\u0000\u0007\b\u00ff\ufffd\u202e"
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
                        rb"service\.log(\.1)?|\.lock|journal|sources\.list\.d/[A-Za-z0-9][A-Za-z0-9._-]*\.sources)")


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
