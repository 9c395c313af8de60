#!/bin/sh
# Start-up in instructions, counted by callgrind: repeatable whatever else the
# machine runs, where wall-clock runs on a shared machine scatter more than
# the differences sought. -V and status -j against the C++ floor
# (bench/floor.cc), with the same goals as bench/startup.sh.
#   bench/startup_instructions.sh [BEFORE_BUILD_DIR]
# BEFORE_BUILD_DIR: a build of another commit (its kelmo-subscription and
# library), counted beside this one, e.g. to show that a change costs nothing.
set -eu
. "$(dirname "$0")/common.sh"
before=${1:-}
bench_need valgrind
bench_build_tool
c++ -O2 -o "$bench_build/floor-cxx" "$root/bench/floor.cc"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_registered_root "$work/root"

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

bench_machine
floor=$(count "$bench_build/floor-cxx")
printf '%-12s %-14s %12s %8s %s\n' build command instructions "x floor" goal
printf '%-12s %-14s %12s %8s\n' "" "C++ floor" "$floor" 1.00
for build in "$bench_build" $before; do
    name=this; [ "$build" = "$bench_build" ] || name=before
    for command in "-V" "status -j"; do
        # shellcheck disable=SC2086
        n=$(count "$build/kelmo-subscription" $command)
        goal=1.25; [ "$command" = "-V" ] || goal=1.5
        awk -v b="$name" -v c="$command" -v n="$n" -v f="$floor" -v g="$goal" 'BEGIN {
            r = n / f; printf "%-12s %-14s %12d %8.2f <= %s: %s\n", b, c, n, r, g, (r <= g ? "met" : "MISSED") }'
    done
done
