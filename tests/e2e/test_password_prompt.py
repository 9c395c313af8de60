"""End-to-end tests of the credentials dialogue of "register" through a real pseudo-terminal."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from pathlib import Path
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
            ("SIGQUIT sent", signal.SIGQUIT, signal.SIGQUIT),
            ("SIGUSR1 sent", signal.SIGUSR1, signal.SIGUSR1),
            ("SIGUSR2 sent", signal.SIGUSR2, signal.SIGUSR2),
            ("SIGALRM sent", signal.SIGALRM, signal.SIGALRM),
            ("SIGPIPE sent", signal.SIGPIPE, signal.SIGPIPE),
        ]

        def check(case):
            _, send, ended_by = case
            result = run_pty(["register"], script=SCRIPT,
                             steps=[(b"Username: ", b"demo\n"), Step(b"Password: ", send, wait_echo_off=True)])
            self.assertEqual(result.returncode, -ended_by, f"output: {result.output!r}")
            self.assertTrue(result.echo, "echo is back on after the signal")
            self.assertEqual([(c["op"], c["args"]) for c in result.calls], QUIET, "the service is not called")

        self.check_cases(cases, check)


class Dialogue:
    """The tool on a pseudo-terminal that is its controlling terminal, driven
    step by step; with job_shell, run as the foreground job of job_shell.py,
    so that a stop signal really stops it. Use as a context manager: the
    processes are killed on the way out, whatever happened."""

    def __init__(self, args, script, job_shell=False, group=None):
        self.tmpdir = Path(tempfile.mkdtemp(dir=e2e._temp_root))
        self.master, self.slave = os.openpty()
        self.output = bytearray()
        self.searched = 0
        self.deadline = time.monotonic() + e2e.TIMEOUT
        environment = e2e._environment(self.tmpdir, script, "scripted", None)
        common = dict(stdin=self.slave, stdout=self.slave, stderr=self.slave, env=environment, cwd=self.tmpdir,
                      start_new_session=True, preexec_fn=e2e._make_controlling_terminal)
        if job_shell:
            control_read, self.control = os.pipe()
            self.reports, report_write = os.pipe()
            shell = Path(__file__).resolve().parent / "job_shell.py"
            self.process = subprocess.Popen(
                [sys.executable, str(shell), str(control_read), str(report_write), str(e2e.BINARY), e2e.PROGRAM,
                 *args], pass_fds=(control_read, report_write), **common)
            os.close(control_read)
            os.close(report_write)
            self.tool_pid = int(self.report().split()[1])
        else:
            self.control = self.reports = None
            self.process = subprocess.Popen([e2e.PROGRAM, *args], executable=e2e.BINARY, group=group, **common)
            self.tool_pid = self.process.pid

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            if self.control is not None:
                try:
                    os.killpg(self.tool_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.process.wait(e2e.TIMEOUT)
        for fd in (self.master, self.slave, self.control, self.reports):
            if fd is not None:
                os.close(fd)

    def fail(self, what):
        raise AssertionError(f"{what} within {e2e.TIMEOUT}s; output so far: {bytes(self.output)!r}")

    def read_some(self, wait):
        ready, _, _ = select.select([self.master], [], [], max(0.0, wait))
        if ready:
            try:
                self.output.extend(os.read(self.master, 65536))
            except OSError:
                pass

    def wait_for(self, prompt: bytes):
        """Waits until prompt appears after the previous one; answers the output in between."""
        start = self.searched
        while self.output.find(prompt, self.searched) < 0:
            if time.monotonic() > self.deadline:
                self.fail(f"no prompt {prompt!r}")
            self.read_some(0.05)
        self.searched = self.output.find(prompt, self.searched) + len(prompt)
        return bytes(self.output[start:self.searched])

    def echo(self) -> bool:
        return e2e._echo_on(self.slave)

    def wait_echo(self, on: bool):
        while self.echo() != on:
            if time.monotonic() > self.deadline:
                self.fail(f"echo not {'on' if on else 'off'}")
            time.sleep(0.005)

    def type(self, data: bytes):
        os.write(self.master, data)

    def report(self) -> str:
        """The job shell's next line."""
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.reports], [], [], max(0.0, self.deadline - time.monotonic()))
            if not ready:
                self.fail("no report from the job shell")
            line += os.read(self.reports, 1)
        return line.decode().strip()

    def command(self, text: str):
        os.write(self.control, (text + "\n").encode())

    def finish(self) -> bytes:
        """Waits for the end; answers the output after the last prompt waited for."""
        while self.process.poll() is None:
            if time.monotonic() > self.deadline:
                self.fail("process did not end")
            self.read_some(0.05)
        before = -1
        while len(self.output) != before:
            before = len(self.output)
            self.read_some(0.05)
        return bytes(self.output[self.searched:])


class StoppedEntry(E2ETestCase):
    """Ctrl-Z at the password prompt: echo is back on while the job is
    stopped; on fg it goes off again, the prompt comes again, and the entry
    goes on with nothing shown."""

    def test_stop_and_continue(self):
        cases = [
            # name, what stops the job: bytes typed or a signal sent
            ("^Z typed after part of the password", b"ab\x1a", signal.SIGTSTP),
            ("SIGTSTP sent", signal.SIGTSTP, signal.SIGTSTP),
            ("SIGTTIN sent", signal.SIGTTIN, signal.SIGTTIN),
            ("SIGTTOU sent", signal.SIGTTOU, signal.SIGTTOU),
        ]

        def check(case):
            _, stop, stopped_by = case
            with Dialogue(["register", "-u", "demo"], SCRIPT, job_shell=True) as dialogue:
                dialogue.wait_for(b"Password: ")
                dialogue.wait_echo(False)
                if isinstance(stop, bytes):
                    dialogue.type(stop)
                else:
                    os.kill(dialogue.tool_pid, stop)
                self.assertEqual(dialogue.report(), f"stopped {stopped_by}")
                self.assertTrue(dialogue.echo(), "echo is back on while the job is stopped")
                dialogue.command("fg")
                # The line typed before the stop went with it (the terminal
                # flushes its input on ^Z): the prompt asks again.
                self.assertEqual(dialogue.wait_for(b"Password: "), b"Password: ")
                dialogue.wait_echo(False)
                dialogue.type(b"s3cret\n")
                self.assertEqual(dialogue.report(), "exited 1")
                self.assertEqual(dialogue.finish(), b"******\r\n" + NOT_REGISTERED)
                self.assertTrue(dialogue.echo())
            calls = e2e.read_calls(dialogue.tmpdir)
            self.assertEqual([(c["op"], c["args"]) for c in calls], registered_calls("demo", "s3cret"))

        self.check_cases(cases, check)

    def test_stopped_twice(self):
        with Dialogue(["register", "-u", "demo"], SCRIPT, job_shell=True) as dialogue:
            for _ in range(2):
                dialogue.wait_for(b"Password: ")
                dialogue.wait_echo(False)
                dialogue.type(b"\x1a")
                self.assertEqual(dialogue.report(), f"stopped {signal.SIGTSTP}")
                self.assertTrue(dialogue.echo())
                dialogue.command("fg")
            dialogue.wait_for(b"Password: ")
            dialogue.wait_echo(False)
            dialogue.type(b"pw\n")
            self.assertEqual(dialogue.report(), "exited 1")
            self.assertEqual(dialogue.finish(), b"**\r\n" + NOT_REGISTERED)


class PasswordInMemory(E2ETestCase):
    """While a password is in memory the process is not dumpable: no core
    file, and no other process of the user may read its memory."""

    def test_not_dumpable_at_the_prompt(self):
        # A process that is not dumpable has its /proc files owned by root.
        # When the tests run as root, the tool runs with another group so
        # that the owner tells.
        group = 65534 if os.getuid() == 0 else None
        with Dialogue(["register", "-u", "demo"], SCRIPT, group=group) as dialogue:
            dialogue.wait_for(b"Password: ")
            dialogue.wait_echo(False)
            info = os.stat(f"/proc/{dialogue.tool_pid}/mem")
            self.assertEqual((info.st_uid, info.st_gid), (0, 0), "the process is dumpable")
            dialogue.type(b"pw\n")
            dialogue.finish()
            self.assertEqual(dialogue.process.returncode, 1)

    def test_the_check_tells_a_dumpable_process(self):
        group = 65534 if os.getuid() == 0 else None
        sleeper = subprocess.Popen(["sleep", "30"], group=group)
        try:
            info = os.stat(f"/proc/{sleeper.pid}/mem")
            self.assertNotEqual((info.st_uid, info.st_gid), (0, 0))
        finally:
            sleeper.kill()
            sleeper.wait()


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
