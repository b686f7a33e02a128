#!/usr/bin/env bash
# The main road of olvy, run against the stand-in platform on 127.0.0.1:
# sign in through the browser hand-over, look around, create a workspace,
# then look after the workspace's applications.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
olvy="$build_dir/olvy"
sim="$build_dir/olvy-platform-sim"
browser="$build_dir/tests/test_browser"

source "$(dirname "${BASH_SOURCE[0]}")/stand-in.sh"

step() {
    printf '\n\033[1m$ olvy'; printf ' %q' "$@"; printf '\033[0m\n'
    "$olvy" "$@" || echo "(exit code $?)"
}

step --version
step --help

# The stand-in platform on a free port; its first line is its address.
start_stand_in "$sim" 1
base_url="$(sed -n 1p "$sim_out")"
printf '\nstand-in platform at %s\n' "$base_url"

# A free port for the sign-in callback.
callback_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 47812)"

# The browser is a small fetcher that follows the login page's redirect back
# to olvy's callback listener; the callback points the profile at the stand-in.
export OLVY_AUTH_LOGIN_URL="$base_url/cli-login" BROWSER="$browser"
step auth login --callback-port "$callback_port"
unset OLVY_AUTH_LOGIN_URL BROWSER

step whoami
step --output json whoami
step workspace create --name "Demo workspace"
step workspace list
step config show
step config profile list
step config context show

# Applications of the profile's workspace: a sample app and what the
# platform reports about it.
step apps create --name "Sample shop" --app-id sample-shop
step apps list
step apps list --output json
step apps status --app-id sample-shop
step apps releases-list --app-id sample-shop
# A throw-away app: created, suspended, destroyed (confirmed by --yes), and
# gone from the list.
step apps create --name "Scratch" --app-id scratch-demo
step apps suspend --app-id scratch-demo
step --yes apps destroy --app-id scratch-demo
step apps list

# Access control of the profile's workspace, then the platform's audit trail
# of what this demo did: as a table and as CSV.
step rbac roles-list
step rbac members-list
step rbac check --permission apps.read --user-id usr_demo
step audit --limit 20
step audit --csv --limit 5
