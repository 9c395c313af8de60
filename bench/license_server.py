#!/usr/bin/env python3
"""Benchmarks of kelmo-license-server (never run as tests): requests per
second and p50/p99 latency of health, the listing of 1,000 pools and
attach-and-give-back cycles at 1, 16 and 64 clients on SQLite and
PostgreSQL, beside the HTTP floor (http_floor: the same HTTP layer answering
a constant document) and nginx serving the same answers' bytes as static
files, all in one run;
1,000 registrations with an attach each into a server holding 50,000
machines; listing time and server memory against pools and machines.

    bench/license_server.py [--seconds 3] [--stores sqlite,postgres] [--scenarios health,pools,cycle]
                            [--skip-scale] [--only-scale]
    bench/license_server.py --paired ROUNDS [...]   only the ratios to nginx, the two
                                                    loaded in turn, the order swapped each round

Run from the top of the tree after building into build/."""

import argparse
import contextlib
import itertools
import json
import os
import shutil
import socket
import statistics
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


def cpu_seconds(pid):
    """The process's user and system time so far: on a loaded machine a
    request's CPU time says more than its wall time."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def floor_rows(seconds):
    process = subprocess.Popen([str(FLOOR)], stdout=subprocess.PIPE)
    try:
        url = process.stdout.readline().decode().strip()
        host, port = url.split("://")[1].rsplit(":", 1)
        return {c: load(host, int(port), seconds, "floor", [], c) for c in CLIENTS}
    finally:
        process.terminate()
        process.wait(timeout=10)


NGINX_CONFIG = """daemon off;
master_process on;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    default_type application/json;
    keepalive_requests 100000000;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {folder}/www;
    }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def nginx_serving(bodies):
    """nginx (2 workers, as many as the cores) serving the server's own
    answers as static files at the same paths; yields its port, or None
    when nginx is not installed."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(nginx).exists():
        yield None
        return
    folder = temporary_folder()
    for path, body in bodies.items():
        target = folder / "www" / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(body)
    # nginx's workers drop root: they must be able to read the files.
    for path in [folder, *folder.rglob("*")]:
        path.chmod(0o755)
    port = free_port()
    (folder / "nginx.conf").write_text(NGINX_CONFIG.format(folder=folder, port=port))
    process = subprocess.Popen([nginx, "-c", str(folder / "nginx.conf"), "-p", str(folder)],
                               stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        yield port
    finally:
        process.terminate()
        process.wait(timeout=10)


def nginx_rows(seconds, bodies, scenarios):
    """nginx's rows: {scenario: {clients: row}}."""
    with nginx_serving(bodies) as port:
        if port is None:
            return {}
        return {scenario: {c: load("127.0.0.1", port, seconds, scenario, ["-"], c) for c in CLIENTS}
                for scenario in scenarios if scenario != "cycle"}


def bench_server(store, cluster):
    """The server under load: 4 workers, 1,000 pools, 64 registered machines;
    answers (server, tokens, its health and listing bodies)."""
    folder = temporary_folder()
    catalogue = write_catalogue(folder, big_catalogue(pools=1000))
    database = cluster.new_database() if store == "postgres" else None
    key = folder / "server.key" if store == "postgres" else None
    server = LicenseServer(database=database, catalogue=catalogue, key_file=key,
                           extra_args=["--workers", "4"]).start()
    try:
        tokens = [server.register()["token"] for _ in range(max(CLIENTS))]
        bodies = {"/api/v1/health": server.request("GET", "/api/v1/health").body,
                  "/api/v1/pools": server.request("GET", "/api/v1/pools", token=tokens[0]).body}
    except BaseException:
        server.stop()
        raise
    return server, tokens, bodies


def paired_rows(store, seconds, rounds, cluster, scenarios):
    """The server and nginx both running, loaded in turn with the order
    swapped every round, so that each pair sees the same moment of the
    machine: {(scenario, clients): [server/nginx ratio of each round]}."""
    server, tokens, bodies = bench_server(store, cluster)
    ratios = {}
    try:
        with nginx_serving(bodies) as port:
            if port is None:
                return {}
            measured = [scenario for scenario in scenarios if scenario != "cycle"]
            for round_index, scenario, clients in itertools.product(range(rounds), measured, CLIENTS):
                def rate(host, target_port, tokens_used):
                    return load(host, target_port, seconds, scenario, tokens_used, clients)["per_second"]
                if round_index % 2 == 0:
                    mine = rate(server.host, server.port, tokens[:clients])
                    other = rate("127.0.0.1", port, ["-"])
                else:
                    other = rate("127.0.0.1", port, ["-"])
                    mine = rate(server.host, server.port, tokens[:clients])
                ratios.setdefault((scenario, clients), []).append(mine / other)
        return ratios
    finally:
        server.stop()


def store_rows(store, seconds, cluster, scenarios):
    server, tokens, bodies = bench_server(store, cluster)
    try:
        rows = {"bodies": bodies}
        for scenario in scenarios:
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
    """Pool listing time against the number of pools (one client, p50) and
    the server's memory after listings by as many clients as it has workers;
    memory against machines."""
    rows = []
    for pools in (10, 1000, 10_000, 20_000):
        server = LicenseServer(catalogue=write_catalogue(temporary_folder(), big_catalogue(pools=pools)),
                               extra_args=["--workers", "4"]).start()
        try:
            tokens = [server.register()["token"] for _ in range(4)]
            # Every listing read from the store and written (none answered
            # from the kept ones): what a listing costs to build.
            used = cpu_seconds(server.process.pid)
            row = load(server.host, server.port, seconds, "pools-built", tokens[:1], 1)
            cpu_ms = (cpu_seconds(server.process.pid) - used) * 1000 / max(row["count"], 1)
            kept = load(server.host, server.port, seconds, "pools", tokens[:1], 1)
            load(server.host, server.port, seconds, "pools-built", tokens, 4)
            load(server.host, server.port, seconds, "pools", tokens, 4)
            time.sleep(1.5)  # the server gives memory back within a second of big answers
            rows.append({"pools": pools, "p50_ms": row["p50_ms"], "server_cpu_ms": round(cpu_ms, 2),
                         "count": row["count"], "kept_p50_ms": kept["p50_ms"],
                         "rss_kb_after_listings": rss_kb(server.process.pid)})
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


def paired(args):
    cluster = None
    for store in args.stores.split(","):
        if store == "postgres" and cluster is None:
            from postgres_cluster import cluster as start_cluster
            cluster = start_cluster()
        ratios = paired_rows(store, args.seconds, args.paired, cluster, args.scenarios.split(","))
        print(f"\n{store}: load average {os.getloadavg()}")
        print("| scenario | clients | median / nginx | lowest | highest | rounds |")
        print("|---|---:|---:|---:|---:|---:|")
        for (scenario, clients), values in ratios.items():
            print(f"| {scenario} | {clients} | {statistics.median(values):.2f} | {min(values):.2f} | "
                  f"{max(values):.2f} | {len(values)} |")
    print(f"load average after: {os.getloadavg()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--stores", default="sqlite,postgres")
    parser.add_argument("--scenarios", default="health,pools,cycle")
    parser.add_argument("--skip-scale", action="store_true")
    parser.add_argument("--only-scale", action="store_true")
    parser.add_argument("--paired", type=int, metavar="ROUNDS", default=0,
                        help="only the ratios to nginx: both loaded in turn, ROUNDS times")
    args = parser.parse_args()
    scenarios = args.scenarios.split(",")
    print(f"load average before: {os.getloadavg()}")
    if args.paired:
        paired(args)
        return
    if not args.only_scale:
        floor = floor_rows(args.seconds)
        print("floor", json.dumps({c: (r["per_second"], r["p50_ms"], r["p99_ms"]) for c, r in floor.items()}))
        cluster = None
        nginx = None
        for store in args.stores.split(","):
            if store == "postgres":
                from postgres_cluster import cluster as start_cluster
                cluster = start_cluster()
            rows = store_rows(store, args.seconds, cluster, scenarios)
            bodies = rows.pop("bodies")
            if nginx is None:
                nginx = nginx_rows(args.seconds, bodies, scenarios)
                print("nginx", json.dumps({s: {c: (r["per_second"], r["p50_ms"], r["p99_ms"]) for c, r in row.items()}
                                           for s, row in nginx.items()}))
            print(f"\n{store}: server RSS after the runs {rows.pop('rss_kb')} kB; load average {os.getloadavg()}")
            print("| scenario | clients | requests/s | p50 ms | p99 ms | floor requests/s | / floor "
                  "| nginx requests/s | / nginx |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            for (scenario, clients), row in rows.items():
                base = floor[clients]["per_second"]
                other = nginx.get(scenario, {}).get(clients)
                versus = (f"{other['per_second']:.0f} | {row['per_second'] / other['per_second']:.2f}"
                          if other else " | ")
                print(f"| {scenario} | {clients} | {row['per_second']:.0f} | {row['p50_ms']:.2f} | "
                      f"{row['p99_ms']:.2f} | {base:.0f} | {row['per_second'] / base:.2f} | {versus} |")
    if args.only_scale or not args.skip_scale:
        if not args.only_scale:
            print("\nregistrations:", json.dumps(registrations()))
        for row in scale(args.seconds):
            print("scale:", json.dumps(row))
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
