"""End-to-end tests of the credentials dialogue of "register" through a real pseudo-terminal."""

import signal
import termios
import unittest
from unittest import mock

import e2e
from e2e import E2ETestCase, Step, run_pty
from expected import QUIET

# The terminal's output processing turns every line end into CR LF.
NOT_REGISTERED = b"Registration status: Not registered\r\n"
SCRIPT = {"registerClient": [{"code": 1}]}

# Control bytes as typed on the terminal.
ERASE = b"\x7f"  # the terminal's own erase character: the line discipline handles it
LITERAL_NEXT = b"\x16"  # ^V: the next byte reaches the tool as it is
END_OF_FILE = b"\x04"  # ^D


def registered_calls(user, password):
    return QUIET + [("registerClient", [user, password, "", "", False])]


_original_terminal_setup = e2e._make_controlling_terminal


def _terminal_setup_echo_off():
    # Runs in the child before the tool starts: the terminal is handed over with ECHO off.
    _original_terminal_setup()
    attributes = termios.tcgetattr(0)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, attributes)


def run_with_echo_off(args, **kwargs):
    """run_pty on a terminal whose ECHO is already off when the tool starts."""
    with mock.patch.object(e2e, "_make_controlling_terminal", _terminal_setup_echo_off):
        return run_pty(args, **kwargs)


class PasswordEntry(E2ETestCase):
    """What is typed at the prompts, what the terminal shows and what the service receives."""

    def test_typed_entry(self):
        cases = [
            # name, bytes typed at "Password: ", what the tool echoes, the password received
            ("plain", b"s3cret\n", b"******", "s3cret"),
            # Canonical mode stays on: the terminal's erase key is handled by the
            # line discipline before the tool sees the line.
            ("terminal erase key", b"abc" + ERASE + b"\n", b"**", "ab"),
            ("DEL after three characters", b"abc" + LITERAL_NEXT + b"\x7f\n", b"***\b \b", "ab"),
            ("DEL on an empty entry", LITERAL_NEXT + b"\x7fab\n", b"**", "ab"),
            ("DEL erases one byte at a time", b"ab" + LITERAL_NEXT + b"\x7f" + LITERAL_NEXT + b"\x7fc\n",
             b"**\b \b\b \b*", "c"),
            ("backspace byte kept", b"a\x08b\n", b"***", "a\bb"),
            ("NUL ends the entry", b"ab\x00cd\n", b"**", "ab"),
            ("end of input ends the entry", b"ab" + END_OF_FILE + END_OF_FILE, b"**", "ab"),
            ("end of input on an empty entry", END_OF_FILE, b"", ""),
            ("one star per byte", "é€\n".encode(), b"*****", "é€"),
        ]

        def check(case):
            _, typed, echo, password = case
            result = run_pty(["register"], script=SCRIPT,
                             steps=[(b"Username: ", b"demo\n"), Step(b"Password: ", typed, wait_echo_off=True)])
            self.assertEqual(result.output, b"Username: demo\r\nPassword: " + echo + b"\r\n" + NOT_REGISTERED)
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.echo, "echo is back on after the run")
            self.assertEqual([(c["op"], c["args"]) for c in result.calls], registered_calls("demo", password))

        self.check_cases(cases, check)

    def test_password_never_shown(self):
        result = run_pty(["register", "-u", "demo"], script={"registerClient": [{"code": 0}]},
                         steps=[Step(b"Password: ", b"Top-Secret-9\n", wait_echo_off=True)])
        self.assertNotIn(b"Top-Secret-9", result.output)
        self.assertEqual(result.output, b"Password: ************\r\nRegistration status: Registered\r\n"
                                        b"--------------------\r\nRepository status: Ok\r\n")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.echo)
        self.assertEqual([(c["op"], c["args"]) for c in result.calls],
                         registered_calls("demo", "Top-Secret-9") + [("reposGetCertificate", [])])

    def test_empty_user_name_is_not_asked_again(self):
        result = run_pty(["register"], script=SCRIPT,
                         steps=[(b"Username: ", b"\n"), Step(b"Password: ", b"pw\n", wait_echo_off=True)])
        self.assertEqual(result.output, b"Username: \r\nPassword: **\r\n" + NOT_REGISTERED)
        self.assertEqual([(c["op"], c["args"]) for c in result.calls], registered_calls("", "pw"))

    def test_only_the_user_name_asked(self):
        result = run_pty(["register", "-p", "given"], script=SCRIPT, steps=[(b"Username: ", b"demo\n")])
        self.assertEqual(result.output, b"Username: demo\r\n" + NOT_REGISTERED)
        self.assertTrue(result.echo)
        self.assertEqual([(c["op"], c["args"]) for c in result.calls], registered_calls("demo", "given"))


class InterruptedEntry(E2ETestCase):
    """A signal at the password prompt ends the run as the signal would, with echo back on."""

    def test_signals(self):
        cases = [
            ("SIGINT sent", signal.SIGINT, signal.SIGINT),
            ("^C typed", b"ab\x03", signal.SIGINT),
            ("SIGTERM sent", signal.SIGTERM, signal.SIGTERM),
            ("SIGHUP sent", signal.SIGHUP, signal.SIGHUP),
        ]

        def check(case):
            _, send, ended_by = case
            result = run_pty(["register"], script=SCRIPT,
                             steps=[(b"Username: ", b"demo\n"), Step(b"Password: ", send, wait_echo_off=True)])
            self.assertEqual(result.returncode, -ended_by, f"output: {result.output!r}")
            self.assertTrue(result.echo, "echo is back on after the signal")
            self.assertEqual([(c["op"], c["args"]) for c in result.calls], QUIET, "the service is not called")

        self.check_cases(cases, check)


class NoDialogue(E2ETestCase):
    """No prompt, and the terminal's attributes untouched, in JSON mode or with both credentials."""

    def test_terminal_untouched(self):
        cases = [
            # name, args, output, user, password
            ("both credentials", ["register", "-u", "demo", "-p", "pw"], NOT_REGISTERED, "demo", "pw"),
            ("JSON mode without credentials", ["-j", "register"],
             b'{"AutoAttachStatus":null,"ClientStatus":{"errorCode":1,"message":"","parameters":null,'
             b'"type":"ClientStatus"},"ReposStatus":null}\r\n', "", ""),
            ("JSON mode with a user name", ["register", "-u", "demo", "-j"],
             b'{"AutoAttachStatus":null,"ClientStatus":{"errorCode":1,"message":"","parameters":null,'
             b'"type":"ClientStatus"},"ReposStatus":null}\r\n', "demo", ""),
        ]

        def check(case):
            _, args, output, user, password = case
            # Echo on at the start stays on; echo off at the start stays off,
            # which it would not if the tool had switched it on and off again.
            for runner, echo in ((run_pty, True), (run_with_echo_off, False)):
                result = runner(args, script=SCRIPT)
                self.assertEqual(result.output, output)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.echo, echo, "terminal echo flag after the run")
                self.assertEqual([(c["op"], c["args"]) for c in result.calls], registered_calls(user, password))

        self.check_cases(cases, check)


if __name__ == "__main__":
    unittest.main()
