#!/usr/bin/env bash
# The main road of olvy, run against the stand-in platform on 127.0.0.1.
set -euo pipefail
build_dir="${1:-build}"
olvy="$build_dir/olvy"

demo_home="$(mktemp -d)"
trap 'rm -rf "$demo_home"' EXIT
export HOME="$demo_home" XDG_CONFIG_HOME="$demo_home/config" no_proxy='*' NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

step() { printf '\n\033[1m$ olvy %s\033[0m\n' "$*"; "$olvy" "$@" || echo "(exit code $?)"; }

step --version
step --help
