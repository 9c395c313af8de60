#!/bin/sh
# Every benchmark, one after the other, on one machine: the run that
# bench/README.md reports. Each script's output goes to OUT_DIR/NAME.txt,
# headed by its start time and the load; the same lines go to standard
# output. Builds first (build and build-bench), so that no build runs beside
# a benchmark.
#   bench/all.sh OUT_DIR [BASELINE_SERVER]
# BASELINE_SERVER: an older kelmo-license-server for attach_register.py.
set -eu
. "$(dirname "$0")/common.sh"
[ $# -ge 1 ] || { echo "usage: bench/all.sh OUT_DIR [BASELINE_SERVER]" >&2; exit 2; }
out=$1
baseline=${2:-}
mkdir -p "$out"
cd "$root"

KELMO_BUILD_DIR=build scripts/setup >/dev/null
bench_build_tool
cmake --build "$bench_build" >/dev/null

step() {
    name=$1
    shift
    {
        echo "== $name: $(date -u '+%Y-%m-%d %H:%M:%S') UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
        status=0
        "$@" 2>&1 || status=$?
        echo "== $name ended $(date -u '+%H:%M:%S') UTC, exit $status"
    } | tee "$out/$name.txt"
}

bench_machine | tee "$out/machine.txt"
git -C "$root" log -1 --format='commit %h %s' | tee -a "$out/machine.txt"
step startup bench/startup.sh
step startup_instructions bench/startup_instructions.sh
step render env LC_ALL=C TZ=UTC "$bench_build/bench/render_bench" --benchmark_repetitions=7 \
    --benchmark_report_aggregates_only=true
step scale bench/scale.sh
step localservice python3 bench/localservice.py
step license_server python3 bench/license_server.py
step license_server_paired python3 bench/license_server.py --paired 9 --scenarios health,pools --skip-scale
if [ -n "$baseline" ]; then
    step attach_register python3 bench/attach_register.py --baseline "$baseline"
    step attach_register_paired python3 bench/attach_register.py --baseline "$baseline" --paired 9 \
        --stores postgres,sqlite
else
    step attach_register python3 bench/attach_register.py
fi
step key_registrations python3 bench/key_registrations.py
step status_scale python3 bench/status_scale.py
step network bench/network.sh
step admin_purge python3 bench/admin_purge.py
step admin_page python3 bench/admin_page.py
step admin_page_bench build/bench/admin_page_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
