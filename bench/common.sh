# Shared by the benchmark scripts: builds the tool and both service libraries
# in build-bench (the project's normal RelWithDebInfo flags), and
# describes the machine. Sourced, not run.
root=${KELMO_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
bench_build=${KELMO_BENCH_BUILD_DIR:-$root/build-bench}

bench_build_tool() {
    cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMO_SANITIZE=OFF \
        -DKELMO_BUILD_TESTS=ON -DKELMO_BUILD_BENCH=ON >/dev/null
    cmake --build "$bench_build" --target kelmo-subscription kelmo_local_service kelmo_scripted_service >/dev/null
    tool=$bench_build/kelmo-subscription
}

bench_machine() {
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
    echo "machine: $(nproc) cores, $cpu, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
        "$(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

bench_need() {
    "$root/scripts/install-packages" "$@"
}

# A registered machine on the demo catalogue in the state root $1 (exported
# as KELMO_SUBSCRIPTION_ROOT, with LC_ALL=C and TZ=UTC), one pool attached,
# so that status lists a product and status -l -a the server's pools; each
# command's output is checked before anything is timed.
bench_registered_root() {
    export KELMO_SUBSCRIPTION_ROOT="$1" LC_ALL=C TZ=UTC
    "$tool" register -u demo -p demo-password >/dev/null
    "$tool" attach -p 4001 >/dev/null
    # "status -l -a -j" ends with 1 (not every pool is attached).
    "$tool" -V | grep -q '^Version: ' && "$tool" status -j | grep -q '"errorCode":0'
    "$tool" status -l -a -j | grep -q '"4001"'
}
