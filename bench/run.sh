#!/usr/bin/env bash
# Prints start-up time and memory of olvy's cheapest paths next to a hello
# world, then `olvy whoami` against the stand-in platform next to curl.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
measure="$build_dir/bench/olvy-bench-measure"
"$measure" "$build_dir/olvy" "$build_dir/bench/olvy-bench-hello" "${RUNS:-300}"

bench_home="$(mktemp -d)"
sim_pid=""
cleanup() {
    if [[ -n "$sim_pid" ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$bench_home"
}
trap cleanup EXIT
export HOME="$bench_home" XDG_CONFIG_HOME="$bench_home/config" no_proxy='*' NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY OLVY_ACCESS_TOKEN OLVY_REFRESH_TOKEN

"$build_dir/olvy-platform-sim" --print-token >"$bench_home/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 1 100); do
    [[ $(wc -l <"$bench_home/sim.out") -ge 3 ]] && break
    sleep 0.05
done
base_url="$(sed -n 1p "$bench_home/sim.out")"
access="$(sed -n 2p "$bench_home/sim.out")"
refresh="$(sed -n 3p "$bench_home/sim.out")"
mkdir -p "$XDG_CONFIG_HOME/olvy"
cat >"$XDG_CONFIG_HOME/olvy/cli.toml" <<TOML
active_profile = "default"

[profiles.default]
api_base_url = "$base_url"
access_token = "$access"
refresh_token = "$refresh"
TOML
chmod 600 "$XDG_CONFIG_HOME/olvy/cli.toml"
# A run that fails would measure nothing useful.
"$build_dir/olvy" whoami >/dev/null
echo
"$measure" --whoami-vs-curl "$build_dir/olvy" "$base_url" "$access" "${RUNS:-300}"
