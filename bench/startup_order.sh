#!/bin/sh
# Writes cmake/startup-order.txt, the order in which lld lays out the tool's
# and the service library's functions (cmake/StartupOrder.cmake): those that
# the commonest commands run, as callgrind saw them. The first command's come
# first, then those the next one adds, and so on; each command's are sorted
# by name, so that the same build gives the same file. Run it again when
# start-up code has moved much: bench/startup.sh shows whether it is due
# (the time of status -j against the floor), and
# tests/e2e/test_startup_order.py fails once a tenth of the list is gone.
#   bench/startup_order.sh
set -eu
. "$(dirname "$0")/common.sh"
bench_need valgrind
bench_build_tool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_registered_root "$work/root"

n=0
run() {
    n=$((n + 1))
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$n.out" "$tool" "$@" \
        >/dev/null 2>"$work/$n.err" </dev/null || true
}
# Reading commands first: they are the ones run most often, from scripts.
run -V
run status -j
run status
run status -l -a -j
run status -l -j
# Then a machine's changes, in a fresh root of their own.
export KELMO_SUBSCRIPTION_ROOT="$work/fresh"
run register -u demo -p demo-password
run attach -p 4001
run remove -p 4001

python3 - "$work" "$n" "$root/cmake/startup-order.txt" <<'PY'
import os, re, sys
work, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ours = {"kelmo-subscription", "libkelmo-subscription.so.0"}
names = []
for i in range(1, runs + 1):
    added = set()
    # callgrind's format: "ob=(id) path" and "fn=(id) name" name an object and
    # a function the first time, "(id)" alone after that; a callee's "cob=" and
    # "cfn=" may be the first to name one.
    objects, functions, current = {}, {}, None
    for line in open(os.path.join(work, f"{i}.out")):
        m = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        callee, kind, ident, name = m.groups()
        table = objects if kind == "ob" else functions
        if name is not None:
            table[ident] = name
        if callee:
            continue
        if kind == "ob":
            current = os.path.basename(table[ident])
            continue
        if current is None or not any(current.startswith(o) for o in ours):
            continue
        symbol = re.sub(r"'\d+$", "", table[ident])
        # Not "0x..." (code without a symbol) nor "(below main)" (callgrind's own).
        if not symbol.startswith(("0x", "(")):
            added.add(symbol)
    names += sorted(added - set(names))
if len(names) < 100:
    sys.exit(f"only {len(names)} functions seen: did callgrind run?")
with open(out, "w") as f:
    f.write("\n".join(names) + "\n")
print(f"{out}: {len(names)} functions")
PY
