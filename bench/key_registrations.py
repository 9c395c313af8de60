#!/usr/bin/env python3
"""Benchmark of unattended registrations (never run as a test): machines
registering with an activation key through the real kelmo-subscription, each
in a fresh state root and followed by an attach, 4 at a time against a
kelmo-license-server on 127.0.0.1 (SQLite); beside it, one registration
through the tool against curl making the same request, and the fsyncs
of one registration (when strace is installed).

    bench/key_registrations.py [--machines 1000] [--parallel 4] [--single 30]

Goals: 1,000 registrations with an attach each under 11 s; one registration
within 1.5 times curl's time for the same requests. Run from the top of the
tree after building into build/ (or set KELMO_BUILD_DIR)."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("KELMO_BUILD_DIR", str(ROOT / "build"))

from license_server import (BUILD_DIR, LicenseServer, fleet_catalogue, run_server_command,  # noqa: E402
                            write_catalogue)

TOOL = BUILD_DIR / "kelmo-subscription"
ENV = {**os.environ, "LC_ALL": "C", "TZ": "UTC"}


def tool(root: Path, args, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, timeout=60,
                          env={**ENV, "KELMO_SUBSCRIPTION_ROOT": str(root)})


def add_key(server: LicenseServer, name: str, uses: int) -> str:
    result = run_server_command(["keys", "add", "--database", server.database, "--organization", "Demo",
                                 "--name", name, "--pool", "4001", "--max-uses", str(uses), "--json"])
    if result.returncode != 0:
        sys.exit(f"keys add failed: {result.stderr.decode()}")
    return json.loads(result.stdout)["secret"]


def register(root: Path, url: str, key: str, secret: str) -> float:
    started = time.monotonic()
    done = tool(root, ["register", "-s", url, "-o", "Demo", "-u", key], (secret + "\n").encode())
    if done.returncode != 0:
        raise RuntimeError(f"register: {done.stdout.decode()} {done.stderr.decode()}")
    return time.monotonic() - started


def fleet(work: Path, url: str, secret: str, machines: int, parallel: int) -> float:
    def one(index: int):
        root = work / f"m{index}"
        register(root, url, "fleet", secret)
        attached = tool(root, ["attach", "-p", "4002"])
        if attached.returncode != 0:
            raise RuntimeError(f"attach: {attached.stdout.decode()} {attached.stderr.decode()}")
        shutil.rmtree(root)

    started = time.monotonic()
    with ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, range(machines)))
    return time.monotonic() - started


def curl_registration(url: str, secret: str) -> float:
    """The tool's one request (the answer brings the certificate) through
    curl, a process as the tool is."""
    body = json.dumps({"user": "single", "password": secret, "organization": "Demo", "machine_name": "bench",
                       "force": False})
    started = time.monotonic()
    subprocess.run(["curl", "-sf", "-H", "Content-Type: application/json", "--data-binary", "@-",
                    f"{url}/api/v1/machines"], input=body.encode(), capture_output=True, check=True)
    return time.monotonic() - started


def fsyncs(work: Path, url: str, secret: str) -> str:
    strace = shutil.which("strace")
    if strace is None:
        return "strace is not installed"
    trace = work / "trace"
    root = work / "traced"
    subprocess.run([strace, "-f", "-qq", "-o", str(trace), "-e", "trace=fsync,fdatasync,syncfs,sync_file_range",
                    str(TOOL), "register", "-s", url, "-o", "Demo", "-u", "single"],
                   input=(secret + "\n").encode(), capture_output=True, check=True,
                   env={**ENV, "KELMO_SUBSCRIPTION_ROOT": str(root)})
    calls = [line.split("(")[0].split()[-1] for line in trace.read_text().splitlines() if "(" in line]
    return ", ".join(f"{calls.count(name)} {name}" for name in sorted(set(calls)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machines", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--single", type=int, default=30, help="runs of one registration, tool and curl each")
    options = parser.parse_args()
    for needed in ("curl",):
        if shutil.which(needed) is None:
            sys.exit(f"{needed} is not installed")
    work = Path(tempfile.mkdtemp(prefix="kelmo-key-bench-"))
    quantity = options.machines + 2 * options.single + 10
    catalogue = fleet_catalogue(quantity=quantity)
    for pool in catalogue["pools"]:
        for product in pool["products"]:
            product["quantity"] = quantity
    server = LicenseServer(catalogue=write_catalogue(work, catalogue))
    try:
        server.start()
        url = server.url
        fleet_secret = add_key(server, "fleet", options.machines)
        single_secret = add_key(server, "single", 2 * options.single + 2)
        print(f"load before: {Path('/proc/loadavg').read_text().split()[:3]}, {os.cpu_count()} cores")

        tool_times, curl_times = [], []
        for index in range(options.single):  # interleaved, so that both see the same load
            tool_times.append(register(work / f"single{index}", url, "single", single_secret))
            curl_times.append(curl_registration(url, single_secret))
        tool_median, curl_median = statistics.median(tool_times), statistics.median(curl_times)
        ratio = tool_median / curl_median
        print(f"one registration, median of {options.single}: tool {tool_median * 1e3:.1f} ms, "
              f"curl (the same request) {curl_median * 1e3:.1f} ms, ratio {ratio:.2f} "
              f"(<= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")
        print(f"syncs of one registration in a fresh root: {fsyncs(work, url, single_secret)}")

        seconds = fleet(work, url, fleet_secret, options.machines, options.parallel)
        print(f"{options.machines} key registrations + attach, {options.parallel} at a time: {seconds:.2f} s "
              f"(< 11 s: {'met' if seconds < 11 else 'MISSED'})")
        print(f"load after: {Path('/proc/loadavg').read_text().split()[:3]}")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
