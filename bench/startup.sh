#!/bin/sh
# Start-up benchmark: kelmo-subscription -V, status -j and status -l -a -j on
# the local service, each against the process floor (bench/floor.c, a C
# program that prints one line), measured side by side in one hyperfine run.
# Goals: -V within 1.5 times the floor, status -j within 2 times.
# A second run breaks the cost of -V down: a C++ program that prints one line,
# the C floor linked with libarchive (and so its chain of libraries), and the
# tool on the scripted library, which does not link libarchive.
#   bench/startup.sh [RUNS]      (default 300 runs of each command)
set -eu
. "$(dirname "$0")/common.sh"
runs=${1:-300}
bench_need hyperfine
bench_build_tool
cc -O2 -o "$bench_build/floor" "$root/bench/floor.c"
c++ -O2 -x c++ -o "$bench_build/floor-cxx" - <<'CXX'
#include <cstdio>
#include <string>
int main() { std::puts(std::string("Version: 0.7.0").c_str()); }
CXX
cc -O2 -o "$bench_build/floor-libarchive" "$root/bench/floor.c" -Wl,--no-as-needed -larchive

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KELMO_SUBSCRIPTION_ROOT="$work/root" LC_ALL=C TZ=UTC
# A registered machine on the demo catalogue, so that status -l -a lists the
# server's pools; one attached pool.
"$tool" register -u demo -p demo-password >/dev/null
"$tool" attach -p 4001 >/dev/null

# "status -l -a -j" ends with 1 (not every pool is attached), so hyperfine
# must not stop on a status: each command's output is checked here instead.
"$tool" -V | grep -q '^Version: ' && "$tool" status -j | grep -q '"errorCode":0'
"$tool" status -l -a -j | grep -q '"4001"'

bench_machine
hyperfine -N -i --warmup 30 --runs "$runs" --export-json "$work/startup.json" \
    -n floor "$bench_build/floor" \
    -n "tool -V" "$tool -V" \
    -n "tool status -j" "$tool status -j" \
    -n "tool status -l -a -j" "$tool status -l -a -j" >&2

python3 - "$work/startup.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor = results["floor"]
goals = {"tool -V": 1.5, "tool status -j": 2.0}
print(f"{'command':<23}{'mean ms':>9}{'median ms':>11}{'ratio (mean)':>14}{'ratio (median)':>16}  goal")
for name in ["floor", "tool -V", "tool status -j", "tool status -l -a -j"]:
    r = results[name]
    ratio_mean = r["mean"] / floor["mean"]
    ratio_median = r["median"] / floor["median"]
    goal = goals.get(name)
    verdict = "" if goal is None else f"<= {goal}: {'met' if ratio_median <= goal else 'MISSED'}"
    print(f"{name:<23}{r['mean']*1e3:>9.3f}{r['median']*1e3:>11.3f}{ratio_mean:>14.2f}{ratio_median:>16.2f}  {verdict}")
PY

echo
echo "where the time of -V goes:"
LD_LIBRARY_PATH="$bench_build/scripted" hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/parts.json" \
    -n floor "$bench_build/floor" \
    -n "C++ floor" "$bench_build/floor-cxx" \
    -n "floor + libarchive" "$bench_build/floor-libarchive" \
    -n "tool -V, scripted library" "$tool -V" >&2
python3 - "$work/parts.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
floor = results[0]["median"]
for r in results:
    print(f"{r['command']:<27}{r['median']*1e3:>8.3f} ms{r['median']/floor:>7.2f} x floor")
PY
