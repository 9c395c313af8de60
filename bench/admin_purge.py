#!/usr/bin/env python3
"""Benchmark of `kelmo-license-server machines list` and `machines purge`
(never run as a test): time and peak memory of listing (text and JSON) and
purging 10,000 and 100,000 stale machines, each holding one activation, from
a SQLite database filled directly with SQL. Flat memory means the peak does
not grow with the count.

    bench/admin_purge.py [--counts 10000,100000]

Run from the top of the tree after building into build/."""

import argparse
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER = Path(os.environ.get("KELMO_BUILD_DIR", ROOT / "build")) / "kelmo-license-server"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from license_server import fleet_catalogue, temporary_folder, write_catalogue  # noqa: E402

ENV = dict(os.environ, LC_ALL="C", TZ="UTC")


def filled_database(count: int) -> str:
    folder = temporary_folder("kelmo-purge-bench-")
    catalogue = fleet_catalogue()
    catalogue["pools"][0]["products"][0].update(quantity=count + 10, consumed=0)
    url = f"sqlite://{folder}/licenses.db"
    subprocess.run([str(SERVER), "init", "--database", url, "--catalogue",
                    str(write_catalogue(folder, catalogue))], check=True, capture_output=True, env=ENV)
    with sqlite3.connect(folder / "licenses.db") as db:
        db.executemany(
            "INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
            "repository_secret_hash, last_seen) VALUES (?, ?, 'Demo', 'demo', 1000, ?, ?, 1000)",
            ((f"{n:08x}-0000-4000-8000-000000000000", f"host-{n}", f"t{n:064x}", f"r{n:064x}")
             for n in range(count)))
        db.executemany(
            "INSERT INTO activations (serial, machine_uuid, pool_id, product_id, product_name, start_time, "
            "end_time, support_id, grade, version, issued) VALUES (?, ?, '4001', '1001', 'Kelmo OS', 0, "
            "4000000000, 'KS-1001', 'base', '1.0', 1000)",
            ((f"{1000000000000000 + n}", f"{n:08x}-0000-4000-8000-000000000000") for n in range(count)))
        db.execute("UPDATE pool_products SET consumed = ? WHERE pool_id = '4001' AND product_id = '1001'",
                   (count,))
    return url


def measured(args):
    """(seconds, peak resident KiB) of one run of the server program."""
    start = time.monotonic()
    process = subprocess.Popen([str(SERVER), *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        raise RuntimeError(f"{args}: {process.stderr.read().decode()}")
    return seconds, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--counts", default="10000,100000")
    options = parser.parse_args()
    print("| machines | list | list peak | list --json | --json peak | dry run | dry-run peak | purge | purge peak |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for count in (int(c) for c in options.counts.split(",")):
        url = filled_database(count)
        listed = measured(["machines", "list", "--database", url])
        listed_json = measured(["machines", "list", "--json", "--database", url])
        dry = measured(["machines", "purge", "--not-seen-since", "1d", "--dry-run", "--database", url])
        purge = measured(["machines", "purge", "--not-seen-since", "1d", "--yes", "--database", url])
        with sqlite3.connect(url[len("sqlite://"):]) as db:
            left = db.execute("SELECT COUNT(*) FROM machines").fetchone()[0]
            consumed = db.execute("SELECT consumed FROM pool_products WHERE pool_id = '4001'").fetchone()[0]
        if left != 0 or consumed != 0:
            raise RuntimeError(f"the purge left {left} machines and {consumed} activations consumed")
        print(f"| {count:,} | {listed[0]:.2f} s | {listed[1] / 1024:.1f} MiB | {listed_json[0]:.2f} s | "
              f"{listed_json[1] / 1024:.1f} MiB | {dry[0]:.2f} s | {dry[1] / 1024:.1f} MiB | {purge[0]:.2f} s | "
              f"{purge[1] / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()
