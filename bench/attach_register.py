#!/usr/bin/env python3
"""Benchmark of the license server's attaches and key registrations (never run
as a test): attach-and-give-back cycles at 1, 16 and 64 clients (cycles per
second, p50/p99 of the attach) and registrations with an activation key that
attaches pool 4001 (registrations per second at 16 clients), on SQLite and
PostgreSQL, for this build and, side by side in the same run, for another
server binary (--baseline, e.g. a copy of an older build).

    bench/attach_register.py [--seconds 3] [--stores sqlite,postgres] [--baseline PATH [--paired ROUNDS]]

Run from the top of the tree after building into build/."""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("KELMO_BUILD_DIR", str(ROOT / "build"))

import license_server  # noqa: E402
from license_server import (BUILD_DIR, LicenseServer, fleet_catalogue, run_server_command,  # noqa: E402
                            temporary_folder, write_catalogue)

LOAD = BUILD_DIR / "bench" / "http_load"
CLIENTS = (1, 16, 64)


def load(server, seconds, scenario, tokens, clients):
    env = dict(os.environ, CLIENTS=str(clients))
    result = subprocess.run([str(LOAD), server.host, str(server.port), str(seconds), scenario, *tokens],
                            capture_output=True, env=env, timeout=seconds * 4 + 60)
    if result.returncode != 0:
        raise RuntimeError(f"{scenario}: {result.stdout.decode()} {result.stderr.decode()}")
    return json.loads(result.stdout)


def catalogue():
    document = fleet_catalogue()
    document["pools"][0]["products"][0]["quantity"] = 10_000_000
    return document


def add_key(server):
    args = [str(license_server.SERVER), "keys", "add", "--database", server.database, "--organization", "Demo",
            "--name", "bench", "--pool", "4001", "--json"]
    result = subprocess.run(args, capture_output=True, timeout=30, env=license_server.server_environment())
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode())
    return json.loads(result.stdout)["secret"]


@contextlib.contextmanager
def serving(binary, store, cluster):
    """A server of the binary on a store of its own, with a registered
    machine for each client: (server, tokens)."""
    license_server.SERVER = Path(binary)
    folder = temporary_folder()
    database = cluster.new_database() if store == "postgres" else None
    key = folder / "server.key" if store == "postgres" else None
    server = LicenseServer(database=database, catalogue=write_catalogue(folder, catalogue()), key_file=key,
                           extra_args=["--workers", "4"]).start()
    try:
        yield server, [server.register()["token"] for _ in range(max(CLIENTS))]
    finally:
        server.stop()


def measure(binary, store, seconds, cluster):
    with serving(binary, store, cluster) as (server, tokens):
        rows = {("cycle", c): load(server, seconds, "cycle", tokens[:c], c) for c in CLIENTS}
        rows[("register", 16)] = load(server, seconds, "register", ["bench", add_key(server)], 16)
        return rows


def paired(builds, store, seconds, cluster, rounds):
    """Both builds serve at once and are loaded in turn, the order swapped
    each round: the cycles at 16 and 64 clients as this build's ratio to the
    baseline's, median with the lowest and highest round."""
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(serving(binary, store, cluster)) for _, binary in builds]
        for clients in (16, 64):
            ratios = []
            for round_ in range(rounds):
                order = [0, 1] if round_ % 2 == 0 else [1, 0]
                rate = {}
                for index in order:
                    server, tokens = servers[index]
                    rate[index] = load(server, seconds, "cycle", tokens[:clients], clients)["per_second"]
                ratios.append(rate[1] / rate[0])
            print(f"| cycle | {clients} | {statistics.median(ratios):.2f} | {min(ratios):.2f} | {max(ratios):.2f} | "
                  f"{os.getloadavg()[0]:.1f} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--stores", default="sqlite,postgres")
    parser.add_argument("--baseline", help="another kelmo-license-server binary to measure beside this build")
    parser.add_argument("--paired", type=int, metavar="ROUNDS",
                        help="with --baseline: only the cycles, both servers loaded in turn for ROUNDS rounds")
    args = parser.parse_args()
    if args.paired and not args.baseline:
        parser.error("--paired needs --baseline")
    builds = [("this build", str(BUILD_DIR / "kelmo-license-server"))]
    if args.baseline:
        builds.insert(0, ("baseline", args.baseline))
    cluster = None
    print("load average before:", os.getloadavg())
    for store in args.stores.split(","):
        if store == "postgres" and cluster is None:
            from postgres_cluster import cluster as start_cluster
            cluster = start_cluster()
        print(f"\n{store}")
        if args.paired:
            print(f"| scenario | clients | this build / baseline, median of {args.paired} | lowest | highest | "
                  "load average (1 min) |")
            print("|---|---:|---:|---:|---:|---:|")
            paired(builds, store, args.seconds, cluster, args.paired)
            continue
        print("| build | scenario | clients | per second | p50 ms | p99 ms | load average (1 min) |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for name, binary in builds:
            for (scenario, clients), row in measure(binary, store, args.seconds, cluster).items():
                print(f"| {name} | {scenario} | {clients} | {row['per_second']:.0f} | {row['p50_ms']:.2f} | "
                      f"{row['p99_ms']:.2f} | {os.getloadavg()[0]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
