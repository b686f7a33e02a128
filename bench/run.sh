#!/usr/bin/env bash
# Prints start-up time and memory of olvy's cheapest paths next to a hello
# world, then the judgement `studio up` makes of a studio tree of 10^5
# entries, on one core, made under umask 022 and under umask 002, and of this
# checkout as a repo root with its builds in place, then
# `olvy whoami` against the stand-in platform next to curl, then
# `olvy audit` in its four output modes next to curl fetching the same answer,
# with peak memory, over 10^4 and 10^5 seeded events, 10^5 events of 30
# numbers each and one event beside 2*10^4 top-level arrays,
# then `olvy logs --tail` next to `curl -sN` over 10^3 and 2*10^5 lines.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
measure="$build_dir/bench/olvy-bench-measure"
"$measure" "$build_dir/olvy" "$build_dir/bench/olvy-bench-hello" "${RUNS:-300}"
echo
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if command -v taskset >/dev/null; then
    taskset -c 0 "$build_dir/bench/olvy-bench-tree-judgement" 100000 5 "$repo_root"
else
    "$build_dir/bench/olvy-bench-tree-judgement" 100000 5 "$repo_root"
fi

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/stand-in.sh"
start_stand_in "$build_dir/olvy-platform-sim" 3 --print-token
base_url="$(sed -n 1p "$sim_out")"
access="$(sed -n 2p "$sim_out")"
refresh="$(sed -n 3p "$sim_out")"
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
echo
"$measure" --audit "$build_dir/olvy" "$base_url" "$access" "${AUDIT_RUNS:-7}"

# `olvy logs --tail` next to curl on the same stream, from a folder whose
# olvy.toml names the workspace and an app made for it.
logs_dir="$sandbox_home/logs-bench"
mkdir -p "$logs_dir"
printf 'workspace = "ws_demo"\napp = "bench-logs"\n' >"$logs_dir/olvy.toml"
(cd "$logs_dir" && "$build_dir/olvy" apps create --name "Bench logs" --app-id bench-logs >/dev/null)
echo
(cd "$logs_dir" && "$measure" --logs-vs-curl "$build_dir/olvy" "$base_url" "$access" ws_demo bench-logs "${LOGS_RUNS:-7}")

# The local database agent's health route next to a bare responder, each on
# a free loopback port, both stopped by their process ids when the script ends.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
agent_port="$(free_port)"
responder_port="$(free_port)"
"$build_dir/olvy" db agent run --host 127.0.0.1 --port "$agent_port" --token "bench-token-bench-token-bench-to" \
    --token-ttl 0 --started-at-epoch "$(date +%s)" &
agent_pid=$!
"$build_dir/bench/olvy-bench-responder" "$responder_port" &
responder_pid=$!
stop_services() {
    kill "$agent_pid" "$responder_pid" 2>/dev/null || true
    wait "$agent_pid" "$responder_pid" 2>/dev/null || true
    stop_stand_in
}
trap stop_services EXIT
for port in "$agent_port" "$responder_port"; do
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
    done
done
echo
"$measure" --health-vs-responder "$agent_port" "$responder_port" "${BENCH_SECONDS:-2}"
