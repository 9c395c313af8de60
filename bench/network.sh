#!/bin/sh
# Network benchmark: kelmo-subscription health -j and status -l -a -j against
# a kelmo-license-server over HTTPS on 127.0.0.1, side by side with curl
# fetching the same documents (the standard HTTPS client, start-up included).
# Goal: each at most 1.2 times curl's time. (bench/startup.sh shows that the
# catalogue commands do not pay for libcurl, which is opened on first request.)
#   bench/network.sh [RUNS]      (default 100 runs of each command)
set -eu
. "$(dirname "$0")/common.sh"
runs=${1:-100}
bench_need hyperfine curl openssl
bench_build_tool
server=${KELMO_LICENSE_SERVER:-$bench_build/kelmo-license-server}
[ -x "$server" ] || cmake --build "$bench_build" --target kelmo-license-server >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
"$server" init --database "sqlite://$work/l.db" >/dev/null 2>&1
"$server" serve --database "sqlite://$work/l.db" --listen 127.0.0.1:0 \
    --tls-cert "$work/tls.crt" --tls-key "$work/tls.key" >"$work/url" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
url=$(head -n 1 "$work/url")

export KELMO_SUBSCRIPTION_ROOT="$work/root" LC_ALL=C TZ=UTC
"$tool" config -s "server.ca_file=$work/tls.crt" >/dev/null
"$tool" register -s "$url" -u demo -p demo-password >/dev/null
"$tool" attach -p 4001 >/dev/null
token=$(cat "$work/root/server-token")

# Each command's output is checked once; hyperfine then ignores statuses
# (status -l -a ends with 1: not every pool is attached).
"$tool" health -j | grep -q '"server_name"'
"$tool" status -l -a -j | grep -q '"4001"'
curl -sf --cacert "$work/tls.crt" "$url/api/v1/health" | grep -q '"api_version"'

bench_machine
hyperfine -N -i --warmup 10 --runs "$runs" --export-json "$work/network.json" \
    -n "curl health" "curl -sf --cacert $work/tls.crt $url/api/v1/health" \
    -n "tool health -j" "$tool health -j" \
    -n "curl pools" "curl -sf --cacert $work/tls.crt -H 'Authorization: Bearer $token' $url/api/v1/pools" \
    -n "tool status -l -a -j" "$tool status -l -a -j" >&2

python3 - "$work/network.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<23}{'mean ms':>9}{'median ms':>11}{'x curl (median)':>17}  goal")
for tool, anchor in [("tool health -j", "curl health"), ("tool status -l -a -j", "curl pools")]:
    for name in (anchor, tool):
        r = results[name]
        ratio = r["median"] / results[anchor]["median"]
        verdict = f"<= 1.2: {'met' if ratio <= 1.2 else 'MISSED'}" if name == tool else ""
        print(f"{name:<23}{r['mean']*1e3:>9.3f}{r['median']*1e3:>11.3f}{ratio:>17.2f}  {verdict}")
PY
