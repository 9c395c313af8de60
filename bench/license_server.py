#!/usr/bin/env python3
"""Benchmarks of kelmo-license-server (never run as tests): requests per
second and p50/p99 latency of health, pool listing and attach-and-give-back
cycles at 1, 16 and 64 clients on SQLite and PostgreSQL, beside the HTTP
floor (http_floor: the same HTTP layer answering a constant document);
1,000 registrations with an attach each into a server holding 50,000
machines; listing time and server memory against pools and machines.

    bench/license_server.py [--seconds 3] [--stores sqlite,postgres] [--skip-scale]

Run from the top of the tree after building into build/."""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("KELMO_BUILD_DIR", str(ROOT / "build"))

from license_server import (BUILD_DIR, LicenseServer, fleet_catalogue, temporary_folder,  # noqa: E402
                            write_catalogue)

LOAD = BUILD_DIR / "bench" / "http_load"
FLOOR = BUILD_DIR / "bench" / "http_floor"
CLIENTS = (1, 16, 64)


def load(host, port, seconds, scenario, tokens, clients):
    env = dict(os.environ, CLIENTS=str(clients))
    result = subprocess.run([str(LOAD), host, str(port), str(seconds), scenario, *tokens],
                            capture_output=True, env=env, timeout=seconds * 4 + 60)
    if result.returncode != 0:
        raise RuntimeError(f"{scenario}: {result.stdout.decode()} {result.stderr.decode()}")
    return json.loads(result.stdout)


def big_catalogue(pools=4, quantity=10_000_000):
    catalogue = fleet_catalogue()
    catalogue["pools"][0]["products"][0]["quantity"] = quantity
    base = catalogue["pools"][1]
    for i in range(pools - 4):
        catalogue["pools"].append({**base, "id": str(6000 + i), "name": f"Pool {i}"})
    return catalogue


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def floor_rows(seconds):
    process = subprocess.Popen([str(FLOOR)], stdout=subprocess.PIPE)
    try:
        url = process.stdout.readline().decode().strip()
        host, port = url.split("://")[1].rsplit(":", 1)
        return {c: load(host, int(port), seconds, "floor", [], c) for c in CLIENTS}
    finally:
        process.terminate()
        process.wait(timeout=10)


def store_rows(store, seconds, cluster):
    folder = temporary_folder()
    catalogue = write_catalogue(folder, big_catalogue())
    database = cluster.new_database() if store == "postgres" else None
    key = folder / "server.key" if store == "postgres" else None
    server = LicenseServer(database=database, catalogue=catalogue, key_file=key,
                           extra_args=["--workers", "4"]).start()
    try:
        tokens = [server.register()["token"] for _ in range(max(CLIENTS))]
        rows = {}
        for scenario in ("health", "pools", "cycle"):
            for clients in CLIENTS:
                rows[(scenario, clients)] = load(server.host, server.port, seconds, scenario, tokens[:clients],
                                                 clients)
        rows["rss_kb"] = rss_kb(server.process.pid)
        return rows
    finally:
        server.stop()


def fill_machines(server, count):
    """Adds machines straight into the SQLite store (registration's cost is
    measured apart): the server's size before the measured registrations."""
    import sqlite3
    with sqlite3.connect(server.folder / "licenses.db") as db:
        db.executemany("INSERT INTO machines (uuid, name, organization, user_name, registered, token_hash, "
                       "repository_secret_hash) VALUES (?, 'filler', 'Demo', 'demo', 0, ?, ?)",
                       ((f"00000000-0000-4000-8000-{i:012d}", f"t{i}", f"r{i}") for i in range(count)))


def registrations(count=1000, existing=50_000, clients=16):
    server = LicenseServer(catalogue=write_catalogue(temporary_folder(), big_catalogue())).start()
    try:
        fill_machines(server, existing)
        rss_before = rss_kb(server.process.pid)
        errors = []
        per_client = count // clients

        def work():
            connection = server.connection()
            for _ in range(per_client):
                answer = server.request("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password"},
                                        connection=connection)
                if answer.status != 201:
                    errors.append(answer.status)
                    continue
                attached = server.request("POST", "/api/v1/pools/4001/attach", token=answer.json["token"],
                                          connection=connection)
                if attached.status != 201:
                    errors.append(attached.status)

        threads = [threading.Thread(target=work) for _ in range(clients)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started
        return {"registrations": per_client * clients, "existing": existing, "seconds": elapsed,
                "errors": len(errors), "rss_kb_before": rss_before, "rss_kb_after": rss_kb(server.process.pid)}
    finally:
        server.stop()


def scale(seconds):
    """Pool listing time against the number of pools; memory against machines."""
    rows = []
    for pools in (10, 100, 1000):
        server = LicenseServer(catalogue=write_catalogue(temporary_folder(), big_catalogue(pools=pools))).start()
        try:
            token = server.register()["token"]
            row = load(server.host, server.port, seconds, "pools", [token], 1)
            rows.append({"pools": pools, "p50_ms": row["p50_ms"], "rss_kb": rss_kb(server.process.pid)})
        finally:
            server.stop()
    for machines in (5_000, 50_000):
        server = LicenseServer().start()
        try:
            fill_machines(server, machines)
            token = server.register()["token"]
            row = load(server.host, server.port, seconds, "pools", [token], 16)
            rows.append({"machines": machines, "pools_p50_ms": row["p50_ms"], "rss_kb": rss_kb(server.process.pid)})
        finally:
            server.stop()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--stores", default="sqlite,postgres")
    parser.add_argument("--skip-scale", action="store_true")
    args = parser.parse_args()
    floor = floor_rows(args.seconds)
    print("floor", json.dumps({c: (r["per_second"], r["p50_ms"], r["p99_ms"]) for c, r in floor.items()}))
    cluster = None
    for store in args.stores.split(","):
        if store == "postgres":
            from postgres_cluster import cluster as start_cluster
            cluster = start_cluster()
        rows = store_rows(store, args.seconds, cluster)
        print(f"\n{store}: server RSS after the runs {rows.pop('rss_kb')} kB")
        print("| scenario | clients | requests/s | p50 ms | p99 ms | floor requests/s | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for (scenario, clients), row in rows.items():
            base = floor[clients]["per_second"]
            print(f"| {scenario} | {clients} | {row['per_second']:.0f} | {row['p50_ms']:.2f} | {row['p99_ms']:.2f} | "
                  f"{base:.0f} | {row['per_second'] / base:.2f} |")
    if not args.skip_scale:
        print("\nregistrations:", json.dumps(registrations()))
        for row in scale(args.seconds):
            print("scale:", json.dumps(row))


if __name__ == "__main__":
    main()
