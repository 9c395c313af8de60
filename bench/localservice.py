#!/usr/bin/env python3
"""Local service benchmark: 1,000 sequential "config -s" changes, and 100
concurrent attach and remove runs, on the local service of build-bench. Each
phase checks that no update was lost and prints the time per run.

    bench/localservice.py [CHANGES [CONCURRENT]]     (defaults 1000 and 100)

Run bench/startup.sh or bench/scale.sh once first, or let this script build
(it calls the same build step through bench/common.sh)."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("KELMO_BENCH_BUILD_DIR", ROOT / "build-bench"))
TOOL = str(BUILD / "kelmo-subscription")


def env_for(root: Path) -> dict:
    return {**os.environ, "KELMO_SUBSCRIPTION_ROOT": str(root), "LC_ALL": "C", "TZ": "UTC"}


def run(root: Path, *args) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *args], env=env_for(root), capture_output=True, text=True)


def concurrently(jobs):
    """Starts every (root, args) at once; returns the exit statuses and the
    wall time until the last one ended."""
    start = time.perf_counter()
    processes = [subprocess.Popen([TOOL, *args], env=env_for(root), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE) for root, args in jobs]
    statuses = []
    for process in processes:
        _, err = process.communicate()
        statuses.append((process.returncode, err.decode(errors="replace").strip()))
    return statuses, time.perf_counter() - start


def consumed(catalogue: Path) -> dict:
    document = json.loads(catalogue.read_text())
    return {pool["id"]: sum(p["consumed"] for p in pool["products"]) for pool in document["pools"]}


def activations(root: Path) -> int:
    return len(json.loads((root / "state.json").read_text())["activations"])


def check(condition: bool, what: str, failures: list):
    print(f"  {'ok  ' if condition else 'LOST'} {what}")
    if not condition:
        failures.append(what)


def sequential_changes(work: Path, changes: int, failures: list):
    root = work / "config-root"
    run(root, "status")  # seeds the root outside the timing
    elapsed = 0.0
    bad = 0
    unseen = 0
    expected = {}
    for i in range(1, changes + 1):
        # Two settings in turn, so each change must keep the other's last value.
        key, value = ("max_entries", str(i)) if i % 2 else ("max_bytes", str(1024 + i))
        start = time.perf_counter()
        bad += run(root, "config", "-s", f"import.{key}={value}").returncode != 0
        elapsed += time.perf_counter() - start
        # Read back from the file itself after every change (not timed).
        expected[key] = value
        text = (root / "kelmo-subscription.conf").read_text()
        unseen += any(f"\n{k} = {v}\n" not in text for k, v in expected.items())
    print(f"{changes} sequential config -s changes: {elapsed:.2f} s, {elapsed / changes * 1e3:.2f} ms per change")
    check(unseen == 0, f"the file held every change right after it ({unseen} missing)", failures)
    last_odd = changes if changes % 2 else changes - 1
    last_even = changes if changes % 2 == 0 else changes - 1
    got = run(root, "config", "-g", "import.max_entries", "import.max_bytes").stdout.split("\n")
    check(bad == 0, f"every change succeeded ({bad} failed)", failures)
    check(got[:2] == [f'import.max_entries="{last_odd}"', f'import.max_bytes="{1024 + last_even}"'],
          f"both settings hold their last values: {got[:2]}", failures)
    check(run(root, "config", "-a").returncode == 0, "the file still validates (no key written twice)", failures)


def concurrent_one_machine(work: Path, count: int, failures: list):
    catalogue = work / "pools.json"
    subprocess.run([sys.executable, str(ROOT / "bench" / "make_catalogue.py"), str(count), str(catalogue), "1"],
                   check=True)
    root = work / "machine"
    run(root, "register", "-u", "demo", "-p", "demo-password", "-s", f"file://{catalogue}")
    pools = list(consumed(catalogue))
    statuses, elapsed = concurrently([(root, ["attach", "-p", pool]) for pool in pools])
    print(f"{count} concurrent attach runs on one machine, one pool each: {elapsed:.2f} s, "
          f"{elapsed / count * 1e3:.2f} ms per run")
    failed = [s for s in statuses if s[0] != 0]
    check(not failed, f"every attach succeeded ({len(failed)} failed{': ' + failed[0][1] if failed else ''})",
          failures)
    check(activations(root) == count, f"{activations(root)} activations kept of {count}", failures)
    check(all(v == 1 for v in consumed(catalogue).values()), "every pool's consumed count is 1", failures)

    statuses, elapsed = concurrently([(root, ["remove", "-p", pool]) for pool in pools])
    print(f"{count} concurrent remove runs on one machine: {elapsed:.2f} s, {elapsed / count * 1e3:.2f} ms per run")
    failed = [s for s in statuses if s[0] != 0]
    check(not failed, f"every remove succeeded ({len(failed)} failed{': ' + failed[0][1] if failed else ''})",
          failures)
    check(activations(root) == 0, f"{activations(root)} activations left", failures)
    check(all(v == 0 for v in consumed(catalogue).values()), "every pool's consumed count is back to 0", failures)


def concurrent_shared_server(work: Path, count: int, failures: list):
    catalogue = work / "shared.json"
    subprocess.run([sys.executable, str(ROOT / "bench" / "make_catalogue.py"), "1", str(catalogue), "1",
                    str(count)], check=True)
    pool = next(iter(consumed(catalogue)))
    roots = [work / f"machine-{i}" for i in range(count)]
    for root in roots:
        run(root, "register", "-u", "demo", "-p", "demo-password", "-s", f"file://{catalogue}")
    statuses, elapsed = concurrently([(root, ["attach", "-p", pool]) for root in roots])
    print(f"{count} machines attach one pool of one shared server at once: {elapsed:.2f} s, "
          f"{elapsed / count * 1e3:.2f} ms per run")
    failed = [s for s in statuses if s[0] != 0]
    check(not failed, f"every attach succeeded ({len(failed)} failed{': ' + failed[0][1] if failed else ''})",
          failures)
    check(consumed(catalogue)[pool] == count, f"the server counts {consumed(catalogue)[pool]} consumed of {count}",
          failures)
    statuses, elapsed = concurrently([(root, ["remove", "-p", pool]) for root in roots])
    print(f"{count} machines remove it at once: {elapsed:.2f} s, {elapsed / count * 1e3:.2f} ms per run")
    check(all(s[0] == 0 for s in statuses), "every remove succeeded", failures)
    check(consumed(catalogue)[pool] == 0, f"the server counts {consumed(catalogue)[pool]} consumed", failures)


def main() -> int:
    changes = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    subprocess.run(["sh", "-c", f'. "{ROOT}/bench/common.sh" && bench_build_tool && bench_machine'], check=True,
                   env={**os.environ, "KELMO_ROOT": str(ROOT)},
                   cwd=ROOT / "bench")
    failures = []
    with tempfile.TemporaryDirectory(prefix="kelmo-bench-") as temp:
        work = Path(temp)
        sequential_changes(work, changes, failures)
        concurrent_one_machine(work, count, failures)
        concurrent_shared_server(work, count, failures)
    print("no lost update" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
