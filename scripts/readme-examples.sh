#!/usr/bin/env bash
# Runs every `olvy` line of the README's code blocks as written, in order,
# against the stand-in platform in a throwaway HOME, and prints each line
# with its exit code. Before a section it signs in again and lays out what
# the section's examples name (the app shop-api, a project folder, files).
# Fails when the parser refuses an example; any other exit code is for a
# reader to judge (an example may need a console, or follow a destroy).
#   bash scripts/readme-examples.sh [BUILD_DIR]     (default: build)
set -uo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
olvy_bin="$build_dir/olvy"
sim="$build_dir/olvy-platform-sim"
browser="$build_dir/tests/test_browser"
scripts_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readme="$scripts_dir/../README.md"
source "$scripts_dir/stand-in.sh"
agent_olvy="$olvy_bin"

start_stand_in "$sim" 1
base_url="$(sed -n 1p "$sim_out")"
# A stream that does not end (`logs --tail`) is stopped after a while.
olvy() { timeout 60 "$olvy_bin" "$@"; }
# The browser follows the stand-in's login page back to the callback.
export OLVY_AUTH_LOGIN_URL="$base_url/cli-login" BROWSER="$browser"
export OLVY_DB_AGENT_STATE_PATH="$sandbox_home/db-agent-state.json"
export STUDIO_CONNECTIONS_FILE="$sandbox_home/studio.json"
export URL="postgres://shop:demo@db.internal.example:5432/shop"

work="$sandbox_home/work/app"
fixture() { "$olvy_bin" "$@" >/dev/null 2>&1 </dev/null; }
# A signed-in default profile, and the project folder whose olvy.toml names
# the profile's workspace and the app shop-api.
prepare() {
    local callback_port
    callback_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    fixture config profile use default
    fixture auth login --callback-port "$callback_port"
    fixture apps create --name "Shop API" --app-id shop-api
    local workspace
    workspace="$(sed -n 's/^workspace = "\(.*\)"$/\1/p' "$XDG_CONFIG_HOME/olvy/cli.toml" | head -n 1)"
    mkdir -p "$work" "$sandbox_home/work/shop"
    cp -R "$scripts_dir/sample-app/." "$work/"
    cp -R "$scripts_dir/sample-app/." "$sandbox_home/work/shop/"
    case "$1" in
        Shipping) rm -f "$work/olvy.toml" ;;
        *) printf 'workspace = "%s"\napp = "shop-api"\n' "$workspace" >"$work/olvy.toml" ;;
    esac
    # The log examples read the latest deployment of shop-api.
    [[ "$1" != Logs ]] || (cd "$work" && fixture ship --poll-secs 1)
    printf '# values\nB=2\n' >"$work/secrets.env"
    printf 'C\n' >"$work/old-keys.txt"
}

refused=0
failed=0
section=""
command=""
in_block=0
while IFS= read -r line; do
    if [[ "$line" == '```'* ]]; then
        in_block=$((1 - in_block))
        continue
    fi
    if ((in_block == 0)); then
        [[ "$line" == '### '* ]] && section="${line#'### '}"
        continue
    fi
    if [[ -z "$command" ]]; then
        [[ "$line" == 'olvy '* && "$line" != *'[GLOBAL OPTIONS]'* ]] || continue
    fi
    command+="$line"$'\n'
    [[ "$line" == *'\' ]] && continue
    if [[ "$section" != "${prepared:-}" ]]; then
        prepared="$section"
        printf '\n### %s\n' "$section"
        prepare "$section"
    fi
    printf '\n$ %s' "$command"
    # `ship` reads its first-run answers from standard input: none here.
    (cd "$work" && eval "$command" </dev/null >"$sandbox_home/out" 2>"$sandbox_home/err")
    code=$?
    ((code != 124)) || echo "(stopped after 60 seconds)"
    head -c 2000 "$sandbox_home/out"
    head -c 2000 "$sandbox_home/err"
    echo "(exit code $code)"
    if ((code == 2)) && grep -q "For more information, try '--help'" "$sandbox_home/err"; then
        echo "REFUSED BY THE PARSER"
        refused=$((refused + 1))
    fi
    ((code == 0)) || failed=$((failed + 1))
    command=""
done <"$readme"
"$olvy_bin" studio down >/dev/null 2>&1 || true
printf '\n%d example(s) refused by the parser, %d ended with another non-zero code\n' "$refused" "$failed"
((refused == 0))
