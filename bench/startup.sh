#!/bin/sh
# Start-up benchmark: kelmo-subscription -V, status -j and status -l -a -j on
# the local service, each against the C++ floor (bench/floor.cc, one line
# through iostreams), measured side by side in one hyperfine run.
# Goals: -V within 1.25 times the floor, status -j within 1.5 times.
# The C floor (bench/floor.c) is shown beside it for scale. Then the same
# commands in rounds (bench/spawn_rounds.c: each round runs each command once,
# in a rotated order), whose ratios a machine that changes speed during the
# run moves far less; BEFORE_BUILD_DIR adds another build's commands there.
#   bench/startup.sh [RUNS] [BEFORE_BUILD_DIR]   (default 300 runs of each command)
set -eu
. "$(dirname "$0")/common.sh"
runs=${1:-300}
before=${2:-}
bench_need hyperfine
bench_build_tool
cc -O2 -o "$bench_build/floor" "$root/bench/floor.c"
c++ -O2 -o "$bench_build/floor-cxx" "$root/bench/floor.cc"
cc -O2 -o "$bench_build/spawn_rounds" "$root/bench/spawn_rounds.c"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_registered_root "$work/root"

bench_machine
hyperfine -N -i --warmup 30 --runs "$runs" --export-json "$work/startup.json" \
    -n "C floor" "$bench_build/floor" \
    -n "C++ floor" "$bench_build/floor-cxx" \
    -n "tool -V" "$tool -V" \
    -n "tool status -j" "$tool status -j" \
    -n "tool status -l -a -j" "$tool status -l -a -j" >&2

python3 - "$work/startup.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor = results["C++ floor"]
print(f"{'command':<23}{'mean ms':>9}{'median ms':>11}{'ratio (mean)':>14}{'ratio (median)':>16}")
for name in ["C floor", "C++ floor", "tool -V", "tool status -j", "tool status -l -a -j"]:
    r = results[name]
    ratio_mean = r["mean"] / floor["mean"]
    ratio_median = r["median"] / floor["median"]
    print(f"{name:<23}{r['mean']*1e3:>9.3f}{r['median']*1e3:>11.3f}{ratio_mean:>14.2f}{ratio_median:>16.2f}")
PY

echo "In rounds ($runs rounds, the order rotated each round):"
set -- "$bench_build/floor-cxx"
for build in $before "$bench_build"; do
    set -- "$@" "$build/kelmo-subscription -V" "$build/kelmo-subscription status -j"
done
"$bench_build/spawn_rounds" "$runs" 30 "$@" | tee "$work/rounds.txt"
# The goals are judged in rounds: hyperfine runs each command's runs
# together, so a change of the machine's speed during the run moves its
# ratios, where in rounds it falls on every command alike.
awk -v tool="$(basename "$bench_build")/kelmo-subscription" '
    function verdict(command, goal, ratio) {
        printf "goal in rounds: %s at most %s x the C++ floor: %s (%s)\n", command, goal,
            (ratio <= goal ? "met" : "MISSED"), ratio
    }
    $1 == tool && $2 == "-V" { verdict("-V", 1.25, $NF) }
    $1 == tool && $2 == "status" && $3 == "-j" { verdict("status -j", 1.5, $NF) }' "$work/rounds.txt"
