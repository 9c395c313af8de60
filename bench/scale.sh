#!/bin/sh
# Scale benchmark: text and JSON rendering of "status -l -a" on the local
# service with 1,000, 10,000 and 100,000 products in the catalogue (generated
# by bench/make_catalogue.py, 100 products per pool). Time from one hyperfine
# run of all six commands side by side; peak memory (maximum resident set)
# from /usr/bin/time -v, the median of three runs. Goal: each tenfold step of
# input costs at most about tenfold time and memory.
#   bench/scale.sh [RUNS]      (default 10 timed runs of each command)
set -eu
. "$(dirname "$0")/common.sh"
runs=${1:-10}
bench_need hyperfine time
bench_build_tool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C TZ=UTC
sizes="1000 10000 100000"
set --
for n in $sizes; do
    python3 "$root/bench/make_catalogue.py" "$n" "$work/catalogue-$n.json"
    mkdir "$work/root-$n"
    KELMO_SUBSCRIPTION_ROOT="$work/root-$n" "$tool" register -u demo -p demo-password \
        -s "file://$work/catalogue-$n.json" >/dev/null
    listed=$(KELMO_SUBSCRIPTION_ROOT="$work/root-$n" "$tool" status -l -a -j | grep -o '"id"' | wc -l)
    echo "catalogue of $n products ($(wc -c <"$work/catalogue-$n.json") bytes): status -l -a -j lists $listed" >&2
    for mode in text json; do
        flag=""
        [ "$mode" = json ] && flag=" -j"
        set -- "$@" -n "$mode $n" "env KELMO_SUBSCRIPTION_ROOT=$work/root-$n $tool status -l -a$flag"
    done
done

bench_machine
# Every listing ends with 1 (nothing is attached); the counts above show
# that each lists all its products.
hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$work/scale.json" "$@" >&2

# Peak memory: the median of three runs of each command.
for n in $sizes; do
    for mode in text json; do
        flag=""
        [ "$mode" = json ] && flag="-j"
        for i in 1 2 3; do
            KELMO_SUBSCRIPTION_ROOT="$work/root-$n" /usr/bin/time -v "$tool" status -l -a $flag \
                2>&1 >/dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p'
        done | sort -n | sed -n 2p | sed "s/^/$mode $n /"
    done
done >"$work/memory.txt"

python3 - "$work/scale.json" "$work/memory.txt" <<'PY'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
memory = {}
for line in open(sys.argv[2]):
    mode, n, kib = line.split()
    memory[f"{mode} {n}"] = int(kib)
sizes = [1000, 10000, 100000]
print(f"{'run':<14}{'median ms':>11}{'peak RSS MiB':>14}{'time x':>9}{'memory x':>10}")
for mode in ["text", "json"]:
    for i, n in enumerate(sizes):
        name = f"{mode} {n}"
        t, m = times[name], memory[name]
        if i == 0:
            steps = f"{'':>9}{'':>10}"
        else:
            prev = f"{mode} {sizes[i-1]}"
            steps = f"{t / times[prev]:>9.2f}{m / memory[prev]:>10.2f}"
        print(f"{name:<14}{t*1e3:>11.1f}{m/1024:>14.1f}{steps}")
print("goal: each tenfold step at most about 10 x in time and in memory")
PY
