#!/usr/bin/env python3
"""Benchmark of the administrators' page through a real kelmo-license-server
on 127.0.0.1 (never run as a test): the time of GET /admin/ for a fleet of
10,000 machines in 1,000 pools, filled directly with SQL, over one kept-alive
connection (the queries, the HTML and the HTTP layer together).

    bench/admin_page.py [--requests 50]

Run from the top of the tree after building into build/."""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER = Path(os.environ.get("KELMO_BUILD_DIR", ROOT / "build")) / "kelmo-license-server"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from license_server import LicenseServer, temporary_folder, write_catalogue, fleet_catalogue  # noqa: E402

POOLS, MACHINES, ORGANIZATIONS, DAY = 1000, 10000, 50, 86400


def fill(path: Path, now: int):
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO pools (id, name, organization) VALUES (?, ?, ?)",
                       ((str(10000 + p), f"Pool <{p}> \"édition\"", f"Organization {p % ORGANIZATIONS}")
                        for p in range(POOLS)))
        db.executemany(
            "INSERT INTO pool_products (pool_id, product_id, name, quantity, consumed, reserved, support_id, "
            "grade, version, start_time, end_time) VALUES (?, '1001', 'Kelmo OS', ?, ?, 0, 'KS', 'base', '1.0', "
            "0, ?)", ((str(10000 + p), 22 + p % 5, MACHINES // POOLS, now + 365 * DAY) for p in range(POOLS)))
        db.executemany(
            "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
            "repository_secret_hash, last_seen) VALUES (?, ?, ?, 'demo', ?, ?, 'x', ?)",
            ((f"00000000-0000-4000-8000-{m:012d}", f"host-{m}", f"Organization {(m % POOLS) % ORGANIZATIONS}",
              now - 100 * DAY, f"t{m}", now - (m % 90) * DAY) for m in range(MACHINES)))
        db.executemany(
            "INSERT INTO activations (serial, machine_uuid, pool_id, product_id, product_name, start_time, "
            "end_time, support_id, grade, version, issued) VALUES (?, ?, ?, '1001', 'Kelmo OS', 0, ?, 'KS', "
            "'base', '1.0', ?)",
            ((str(10 ** 15 + m), f"00000000-0000-4000-8000-{m:012d}", str(10000 + m % POOLS), now + 365 * DAY,
              now) for m in range(MACHINES)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=50)
    options = parser.parse_args()
    folder = temporary_folder("kelmo-admin-page-bench-")
    with LicenseServer(catalogue=write_catalogue(folder, fleet_catalogue())) as server:
        fill(Path(server.database[len("sqlite://"):]), int(time.time()))
        made = subprocess.run([str(SERVER), "admins", "add", "bench", "--json", "--database", server.database],
                              check=True, capture_output=True, env=dict(os.environ, LC_ALL="C", TZ="UTC"))
        token = json.loads(made.stdout)["token"]
        connection = server.connection(timeout=30)
        times = []
        size = 0
        for _ in range(options.requests):
            started = time.perf_counter()
            answer = server.request("GET", "/admin/", headers={"Authorization": f"Bearer {token}",
                                                               "Accept-Language": "de-DE"},
                                    connection=connection)
            times.append(time.perf_counter() - started)
            assert answer.status == 200, answer
            size = len(answer.body)
        connection.close()
    times.sort()
    print(f"GET /admin/ ({MACHINES} machines, {POOLS} pools, {size} bytes), {options.requests} requests: "
          f"median {statistics.median(times) * 1000:.1f} ms, "
          f"90th percentile {times[int(len(times) * 0.9) - 1] * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
