#!/bin/sh
# Start-up benchmark: kelmo-subscription -V, status -j and status -l -a -j on
# the local service, each against the process floor (bench/floor.c, a C
# program that prints one line), measured side by side in one hyperfine run.
# Goals: -V within 1.5 times the floor, status -j within 2 times.
#   bench/startup.sh [RUNS]      (default 300 runs of each command)
set -eu
. "$(dirname "$0")/common.sh"
runs=${1:-300}
bench_need hyperfine
bench_build_tool
cc -O2 -o "$bench_build/floor" "$root/bench/floor.c"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KELMO_SUBSCRIPTION_ROOT="$work/root" LC_ALL=C TZ=UTC
# A registered machine on the demo catalogue, so that status -l -a lists the
# server's pools; one attached pool.
"$tool" register -u demo -p demo-password >/dev/null
"$tool" attach -p 4001 >/dev/null

bench_machine
hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/startup.json" \
    -n floor "$bench_build/floor" \
    -n "-V" "$tool -V" \
    -n "status -j" "$tool status -j" \
    -n "status -l -a -j" "$tool status -l -a -j" >&2

python3 - "$work/startup.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor = results["floor"]
goals = {"-V": 1.5, "status -j": 2.0, "status -l -a -j": None}
print(f"{'command':<18}{'mean ms':>9}{'median ms':>11}{'ratio (mean)':>14}{'ratio (median)':>16}  goal")
for name in ["floor", "-V", "status -j", "status -l -a -j"]:
    r = results[name]
    ratio_mean = r["mean"] / floor["mean"]
    ratio_median = r["median"] / floor["median"]
    goal = goals.get(name)
    verdict = "" if goal is None else f"<= {goal}: {'met' if ratio_median <= goal else 'MISSED'}"
    print(f"{name:<18}{r['mean']*1e3:>9.3f}{r['median']*1e3:>11.3f}{ratio_mean:>14.2f}{ratio_median:>16.2f}  {verdict}")
PY
