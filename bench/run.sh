#!/usr/bin/env bash
# Prints start-up time and memory of olvy's cheapest paths next to a hello
# world, then `olvy whoami` against the stand-in platform next to curl, then
# `olvy audit` in its three output modes over 10^4 and 10^5 seeded events.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
measure="$build_dir/bench/olvy-bench-measure"
"$measure" "$build_dir/olvy" "$build_dir/bench/olvy-bench-hello" "${RUNS:-300}"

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
