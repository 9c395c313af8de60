"""Harness of the end-to-end tests: runs the real kelmo-subscription binary on
the scripted or the local service library and collects what it did."""

import atexit
import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from json_schemas import check_json_lines

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("KELMO_BUILD_DIR", HERE / ".." / ".." / "build")).resolve()
BINARY = BUILD_DIR / "kelmo-subscription"
SCRIPTED_DIR = BUILD_DIR / "scripted"
# The program name the tool sees, as when it is run from PATH: help and usage
# texts show it, so they do not depend on where the build is.
PROGRAM = "kelmo-subscription"

# No run may hang a test: every wait ends after this many seconds.
TIMEOUT = float(os.environ.get("KELMO_E2E_TIMEOUT", "10"))

_temp_root = Path(tempfile.mkdtemp(prefix="kelmo-e2e-"))
atexit.register(shutil.rmtree, _temp_root, ignore_errors=True)


@dataclass
class Result:
    """What one run of the binary did."""

    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes
    calls: list  # the call log: [{"op": ..., "args": [...]}, ...]
    tmpdir: Path

    @property
    def stdout(self) -> str:
        return self.stdout_bytes.decode("utf-8", "surrogateescape")

    @property
    def stderr(self) -> str:
        return self.stderr_bytes.decode("utf-8", "surrogateescape")


@dataclass
class PtyResult:
    """What one run under a pseudo-terminal did. output holds everything the
    terminal showed, the echo of typed input included."""

    returncode: int  # negative: ended by that signal
    output: bytes
    calls: list
    echo: bool  # the terminal's ECHO flag after the run
    tmpdir: Path
    stderr_bytes: Optional[bytes] = None  # only with separate_stderr


@dataclass
class Step:
    """One exchange of a terminal dialogue: wait for prompt, then send bytes
    or deliver a signal (an int such as signal.SIGINT). With wait_echo_off
    the step also waits until the tool has switched the echo off, so typed
    bytes are never echoed merely because they came too early."""

    prompt: bytes
    send: object
    wait_echo_off: bool = False


def _environment(tmpdir: Path, script, library: str, env: Optional[dict]) -> dict:
    if library not in ("scripted", "local"):
        raise ValueError(f"unknown library {library!r}")
    environment = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("KELMO_") and key not in ("LD_LIBRARY_PATH", "LANG", "LANGUAGE")
    }
    environment.update(LC_ALL="C", TZ="UTC", KELMO_SCRIPT_LOG=str(tmpdir / "calls.jsonl"))
    if script is not None:
        path = tmpdir / "script.json"
        if isinstance(script, (bytes, str)):
            # Raw text, for scripts that are meant to be malformed.
            path.write_bytes(script if isinstance(script, bytes) else script.encode())
        else:
            path.write_text(json.dumps(script))
        environment["KELMO_SCRIPT"] = str(path)
    if library == "scripted":
        environment["LD_LIBRARY_PATH"] = str(SCRIPTED_DIR)
    else:
        root = tmpdir / "root"
        root.mkdir()
        environment["KELMO_SUBSCRIPTION_ROOT"] = str(root)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    return environment


def read_calls(tmpdir: Path) -> list:
    """The call log of a run; a line that is not one JSON document fails."""
    path = tmpdir / "calls.jsonl"
    if not path.exists():
        return []
    # Split at line feeds only: str.splitlines would also split at U+0085 or
    # U+2028, which JSON leaves unescaped inside strings.
    *lines, rest = path.read_bytes().split(b"\n")
    if rest:
        raise AssertionError(f"call log ends inside a line: {rest!r}")
    return [json.loads(line) for line in lines]


def run(args, script=None, stdin: bytes = b"", env=None, library="scripted", cwd=None, stdout=None,
        stderr=None) -> Result:
    """Runs the binary with args. script: a dict (written as KELMO_SCRIPT), raw
    bytes/str, or None for no script. env: extra variables (None removes one).
    Standard input is a pipe that holds stdin and then ends. stdout, stderr:
    a file that the stream goes to instead of being caught (such as /dev/full)."""
    tmpdir = Path(tempfile.mkdtemp(dir=_temp_root))
    completed = subprocess.run(
        [PROGRAM, *args],
        executable=BINARY,
        input=stdin,
        stdout=subprocess.PIPE if stdout is None else stdout,
        stderr=subprocess.PIPE if stderr is None else stderr,
        env=_environment(tmpdir, script, library, env),
        cwd=cwd or tmpdir,
        timeout=TIMEOUT,
    )
    stdout = completed.stdout or b""
    if _asks_for_json(args):
        check_json_lines(stdout)
    return Result(completed.returncode, stdout, completed.stderr or b"", read_calls(tmpdir), tmpdir)


def _asks_for_json(args) -> bool:
    """Whether a run writes JSON documents: -j or --json given (alone or run
    together with other flags), and no help asked for, which stays text."""
    words = [arg for arg in args if isinstance(arg, str)]
    if any(word in ("-h", "--help") or (re.fullmatch(r"-[A-Za-z]+", word) and "h" in word) for word in words):
        return False
    return any(word == "--json" or (re.fullmatch(r"-[A-Za-z]+", word) and "j" in word) for word in words)


def _echo_on(fd: int) -> bool:
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def _make_controlling_terminal():
    # Runs in the child after setsid(): the pty becomes its terminal, so ^C
    # typed on it raises SIGINT as on a real console.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def run_pty(args, script=None, steps=(), env=None, library="scripted", cwd=None,
            separate_stderr=False) -> PtyResult:
    """Runs the binary with a pseudo-terminal as its controlling terminal and
    standard input and output (and standard error unless separate_stderr).
    steps: Step or (prompt, send) pairs, played in order; each prompt is
    searched for in the output after the previous one."""
    tmpdir = Path(tempfile.mkdtemp(dir=_temp_root))
    master, slave = os.openpty()
    stderr_path = tmpdir / "stderr"
    try:
        with open(stderr_path, "wb") as stderr_file:
            process = subprocess.Popen(
                [PROGRAM, *args],
                executable=BINARY,
                stdin=slave,
                stdout=slave,
                stderr=stderr_file if separate_stderr else slave,
                env=_environment(tmpdir, script, library, env),
                cwd=cwd or tmpdir,
                start_new_session=True,
                preexec_fn=_make_controlling_terminal,
            )
        try:
            output = _play(process, master, slave, [s if isinstance(s, Step) else Step(*s) for s in steps])
        except BaseException:
            process.kill()
            process.wait(TIMEOUT)
            raise
        echo = _echo_on(slave)
    finally:
        os.close(master)
        os.close(slave)
    return PtyResult(process.returncode, output, read_calls(tmpdir), echo, tmpdir,
                     stderr_path.read_bytes() if separate_stderr else None)


def _play(process, master: int, slave: int, steps: list) -> bytes:
    """Plays the steps, then collects output until the process has ended."""
    deadline = time.monotonic() + TIMEOUT
    output = bytearray()
    searched = 0

    def read_some(wait: float) -> None:
        ready, _, _ = select.select([master], [], [], max(0.0, wait))
        if ready:
            try:
                output.extend(os.read(master, 65536))
            except OSError:  # EIO: nobody holds the terminal any more
                pass

    def fail(what: str):
        raise AssertionError(f"{what} within {TIMEOUT}s; output so far: {bytes(output)!r}")

    for step in steps:
        while output.find(step.prompt, searched) < 0:
            if process.poll() is not None:
                read_some(0)
                if output.find(step.prompt, searched) >= 0:
                    break
                fail(f"process ended (status {process.returncode}) before prompt {step.prompt!r}")
            if time.monotonic() > deadline:
                fail(f"no prompt {step.prompt!r}")
            read_some(0.05)
        searched = output.find(step.prompt, searched) + len(step.prompt)
        while step.wait_echo_off and _echo_on(slave):
            if time.monotonic() > deadline or process.poll() is not None:
                fail(f"echo not switched off after {step.prompt!r}")
            time.sleep(0.005)
        if isinstance(step.send, int):
            process.send_signal(step.send)
        else:
            os.write(master, step.send)

    # The parent holds the slave open, so the end of output shows as the end
    # of the process; then whatever is still buffered is drained.
    while process.poll() is None:
        if time.monotonic() > deadline:
            fail("process did not end")
        read_some(0.05)
    before = -1
    while len(output) != before:
        before = len(output)
        read_some(0.05)
    return bytes(output)


class E2ETestCase(unittest.TestCase):
    """Base of the end-to-end tests: exact comparisons and table-driven cases."""

    maxDiff = None

    def assertRun(self, result: Result, status=None, stdout=None, stderr=None, calls=None):
        """Compares what is given: stdout and stderr exactly (str or bytes),
        status, and the call log as a list of (op, args) pairs."""
        if stdout is not None:
            self.assertEqual(result.stdout_bytes if isinstance(stdout, bytes) else result.stdout, stdout,
                             "standard output")
        if stderr is not None:
            self.assertEqual(result.stderr_bytes if isinstance(stderr, bytes) else result.stderr, stderr,
                             "standard error")
        if status is not None:
            self.assertEqual(result.returncode, status, f"exit status; stderr: {result.stderr!r}")
        if calls is not None:
            self.assertEqual([(call["op"], call["args"]) for call in result.calls], list(calls), "call log")

    def check_cases(self, cases, check):
        """Runs check(case) for every case, each as a subTest named by the
        case's name field or its first element."""
        for case in cases:
            name = case.name if hasattr(case, "name") else case[0]
            with self.subTest(name):
                check(case)
