#!/usr/bin/env bash
# Prints start-up time and memory of olvy's cheapest paths next to a hello world.
set -euo pipefail
build_dir="${1:-build}"
"$build_dir/bench/olvy-bench-measure" "$build_dir/olvy" "$build_dir/bench/olvy-bench-hello" "${RUNS:-300}"
