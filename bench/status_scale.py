#!/usr/bin/env python3
"""Benchmark (never run as a test) of the tool's status against a real
kelmo-license-server on 127.0.0.1 holding many pools: `status -j` beside
curl making the same requests (the health check and the one pool of the
machine's activation), and `status -l -a -j`, the whole listing page by page,
with the tool's peak memory and what it prints.

    bench/status_scale.py [--pools 10000,100000] [--runs 15]

Run from the top of the tree after building into build/."""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("KELMO_BUILD_DIR", str(ROOT / "build"))

from license_server import (BUILD_DIR, LicenseServer, fleet_catalogue, temporary_folder,  # noqa: E402
                            write_catalogue)

TOOL = BUILD_DIR / "kelmo-subscription"


def add_pools(database: str, pools: int):
    """Adds the scale pools straight into the SQLite store: a catalogue file
    of 100,000 pools would pass the server's 16 MiB limit for one."""
    now = int(time.time())
    start, end = now - 30 * 86400, now + 365 * 86400
    with sqlite3.connect(database.split("://", 1)[1]) as db:
        db.executemany("INSERT INTO pools (id, name, organization) VALUES (?, ?, '')",
                       ((str(10000 + i), f"Scale pool {i}") for i in range(pools)))
        db.executemany("INSERT INTO pool_products (pool_id, product_id, name, quantity, consumed, reserved, "
                       "support_id, grade, version, start_time, end_time) "
                       "VALUES (?, ?, ?, 10, 0, 0, ?, 'base', '1.0', ?, ?)",
                       ((str(10000 + i), str(100000 + i), f"Scale product {i}", f"KS-{i}", start, end)
                        for i in range(pools)))


def server_requests(server) -> list:
    """The paths of the requests in the server's log ("METHOD PATH STATUS
    ..." after the program's name; the log leaves the query out), in order."""
    paths = []
    for line in server.log_text().splitlines():
        words = line.split(": ", 1)[-1].split()
        if len(words) > 2 and words[0] in ("GET", "POST") and words[1].startswith("/"):
            paths.append(words[1])
    return paths


def timed(args, env):
    """Wall seconds and peak RSS (KiB) of one run, which must succeed or list."""
    start = time.perf_counter()
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        raise RuntimeError(f"{args}: {process.stderr.read().decode()}")
    process.stderr.close()
    return took, usage.ru_maxrss


def median_ms(args, env, runs):
    return statistics.median(timed(args, env)[0] for _ in range(runs)) * 1000


def measure(pools: int, runs: int) -> dict:
    folder = temporary_folder("kelmo-status-bench-")
    try:
        path = write_catalogue(folder, fleet_catalogue())
        store = LicenseServer(catalogue=path)
        add_pools(store.database, pools)
        with store as server:  # started, and stopped at the end
            root = folder / "root"
            root.mkdir()
            env = dict(os.environ, LC_ALL="C", TZ="UTC", KELMO_SUBSCRIPTION_ROOT=str(root))
            env.pop("LD_LIBRARY_PATH", None)
            subprocess.run([str(TOOL), "register", "-s", server.url, "-u", "demo", "-p", "demo-password"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            subprocess.run([str(TOOL), "attach", "-p", "4001"], env=env, check=True, stdout=subprocess.DEVNULL)
            token = (root / "server-token").read_text().strip()
            header = ["-H", f"Authorization: Bearer {token}", "-H", "Accept: application/json"]
            # What status asks: the health check, the machine's activations
            # (to drop any moved away) and the one pool it shows.
            same = ["/api/v1/health", "/api/v1/activations", "/api/v1/pools?product=1001&pool=4001"]
            requests_before = server_requests(server)
            subprocess.run([str(TOOL), "-j", "status"], env=env, check=True, stdout=subprocess.DEVNULL)
            asked = server_requests(server)[len(requests_before):]
            if asked != [path.split("?")[0] for path in same]:
                raise RuntimeError(f"status asked {asked}, the curl side would ask {same}")
            curl_same = ["curl", "-s", *header]
            for path in same:
                curl_same += ["-o", "/dev/null", f"{server.url}{path}"]
            curl_whole = ["curl", "-s", "-o", "/dev/null", *header, f"{server.url}/api/v1/pools"]
            listing = [timed([str(TOOL), "-j", "status", "-l", "-a"], env) for _ in range(3)]
            # What the tool's memory is set against: the bytes it prints.
            printed = len(subprocess.run([str(TOOL), "-j", "status", "-l", "-a"], env=env,
                                         stdout=subprocess.PIPE).stdout)
            return {
                "pools": pools,
                "status -j": median_ms([str(TOOL), "-j", "status"], env, runs),
                "curl, same requests": median_ms(curl_same, env, runs),
                "curl, whole listing": median_ms(curl_whole, env, min(runs, 5)),
                "status -l -a -j": statistics.median(t for t, _ in listing) * 1000,
                "status -l -a -j peak RSS MiB": max(rss for _, rss in listing) / 1024,
                "status -l -a -j printed MiB": printed / 2**20,
            }
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pools", default="10000,100000")
    parser.add_argument("--runs", type=int, default=15)
    options = parser.parse_args()
    for pools in (int(n) for n in options.pools.split(",")):
        figures = measure(pools, options.runs)
        print(json.dumps(figures))
        print(f"  status -j / curl: {figures['status -j'] / figures['curl, same requests']:.2f}", flush=True)


if __name__ == "__main__":
    main()
