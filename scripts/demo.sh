#!/usr/bin/env bash
# The main road of olvy, run against the stand-in platform on 127.0.0.1:
# sign in through the browser hand-over, look around, create a workspace,
# then look after the workspace's applications, ship a sample application
# from a throwaway git repository and read its deployment and logs.
set -euo pipefail
build_dir="$(cd "${1:-build}" && pwd)"
olvy="$build_dir/olvy"
sim="$build_dir/olvy-platform-sim"
browser="$build_dir/tests/test_browser"

scripts_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$scripts_dir/stand-in.sh"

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
# A route in front of the sample app: a public hostname, strict TLS, two
# allowed methods and two weighted upstreams. Every address is a reserved
# name; the stand-in stores them and never connects to them.
sample_app="sample-shop"
step routes upsert --route-id demo-web --app-id "$sample_app" --hostname demo.olvy.example \
    --upstream-url http://demo-app.internal.example:8080 --tls-mode strict \
    --security-allowed-method get --security-allowed-method post \
    --routing-upstream-target http://demo-app-1.internal.example:8080@3 \
    --routing-upstream-target http://demo-app-2.internal.example:8080@1
step routes list
step routes status --route-id demo-web
step routes effective-config
step routes effective-config --output json
step --yes routes delete --route-id demo-web
# Secrets of an application, from the project folder whose olvy.toml names
# it: two values set at once (the reminder to ship follows on standard
# error), then the listing, which shows keys and versions but never a value.
project_dir="$sandbox_home/demo-project"
mkdir -p "$project_dir"
[[ -f "$project_dir/olvy.toml" ]] || printf 'app = "demo-shop"\n' >"$project_dir/olvy.toml"
pushd "$project_dir" >/dev/null
step secrets set DATABASE_URL=postgres://shop:demo@db.internal.example:5432/shop FEATURE_FLAGS=checkout-v2
step secrets list
# More values from a file that keeps them off the command line, a rotation
# (the platform picks the new value), a policy, and the secret audit trail,
# which names keys and never values.
printf '# demo values
CACHE_URL=redis://cache.internal.example:6379
SESSION_SECRET=demo-only
' >secrets.env
step secrets bulk-upsert --items-file secrets.env
step --yes secrets rotate --secret-key SESSION_SECRET --reason "demo rotation"
step secrets policy upsert --secret-key DATABASE_URL --max-versions 5 --rotation-interval-days 30
step secrets audit-query --limit 10
step --output json secrets audit-query --action rotate
popd >/dev/null

# Add-ons of the sample app: the engines on offer, a database and a cache,
# their runtime state, a hosted studio session (its link goes by e-mail;
# nothing is opened here), and the cache deleted by its code, which stays
# listed as deleted.
step addons catalog
step addons create --app-id sample-shop --addon-type postgres
step addons create --app-id sample-shop --addon-type redis
step addons list --app-id sample-shop
step --app sample-shop addons open --db --addon-type postgres
step --yes addons delete ADD-2
step addons list --app-id sample-shop

# Diagnostics, from a folder of the sample app whose olvy.toml names the
# profile's workspace and the app, so the context shows.
diag_dir="$sandbox_home/diagnostics/sample-shop"
mkdir -p "$diag_dir"
workspace_id="$(sed -n 's/^workspace = "\(.*\)"$/\1/p' "$XDG_CONFIG_HOME/olvy/cli.toml" | head -n 1)"
printf 'workspace = "%s"\napp = "sample-shop"\n' "$workspace_id" >"$diag_dir/olvy.toml"
cd "$diag_dir"
step checks
step checks --output json
step doctor
step doctor --output json
step apps context show

# The stand-in reports its readiness as "starting" for the next request
# (its loopback control request): the verdict is "degraded", yet the exit
# code stays 0. The order goes out in plain bash: the demo needs no HTTP
# tool of its own.
control_script() {
    local host_port="${base_url#http://}" order="$1" answer
    exec 3<>"/dev/tcp/${host_port%%:*}/${host_port##*:}"
    printf 'POST /__control/script HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "$host_port" "${#order}" "$order" >&3
    IFS= read -r answer <&3
    exec 3<&- 3>&-
    [[ "$answer" == *" 200 "* ]] || { echo "the stand-in refused the order: $answer" >&2; exit 1; }
}
control_script '{"path":"/readyz","status":200,"body":"{\"status\":\"starting\"}"}'
printf '\n\033[1m$ olvy checks; echo "exit code $?"\033[0m\n'
checks_code=0
"$olvy" checks || checks_code=$?
echo "exit code $checks_code"

# Access control of the profile's workspace, then the platform's audit trail
# of what this demo did: as a table and as CSV.
step rbac roles-list
step rbac members-list
step rbac check --permission apps.read --user-id usr_demo
step audit --limit 20
step audit --csv --limit 5

# The sample application in a clone whose remote is a bare repository in the
# same throwaway folder: the push of olvy.toml goes nowhere else.
shop="$sandbox_home/ship/demo-shop"
git init -q --bare "$sandbox_home/ship/remote.git"
git clone -q "$sandbox_home/ship/remote.git" "$shop" 2>/dev/null
cp -R "$scripts_dir/sample-app/." "$shop/"
git -C "$shop" add -A
git -C "$shop" commit -q -m "Sample application"
git -C "$shop" push -q -u origin main
cd "$shop"

# First run: no app yet, so olvy asks; the piped empty answers keep the
# offered name and "prod". It creates the app, writes, commits and pushes
# olvy.toml, then builds and deploys.
printf '\n\033[1m$ printf "\\n\\n" | olvy ship --poll-secs 1\033[0m\n'
printf '\n\n' | "$olvy" ship --poll-secs 1 || echo "(exit code $?)"
printf '\n\033[1m$ cat olvy.toml; git log --oneline origin/main\033[0m\n'
cat olvy.toml
git log --oneline origin/main

# Second run: olvy.toml names the app and is in step, so nothing is committed.
step ship --poll-secs 1
git log --oneline origin/main

step logs
step logs --output json
step logs --tail 5

# The shipped app as the apps commands see it: its status and the release
# its deployment made (olvy.toml of the clone names it).
step apps status
step apps releases-list

# Add-ons the project file asks for: a database and a cache added to the
# olvy.toml that ship wrote. Standard input is no console, so the file's
# list decides; apply creates both, records the list in its own layout, and
# on a second run finds both there already.
printf 'addons = ["postgres", "redis"]\n' >>olvy.toml
printf '\n\033[1m$ cat olvy.toml\033[0m\n'
cat olvy.toml
step addons apply </dev/null
printf '\n\033[1m$ cat olvy.toml\033[0m\n'
cat olvy.toml
step addons apply </dev/null
step addons list

# Local databases, without the platform: a throwaway PostgreSQL cluster on
# the port discovery probes (when nothing else holds it), what olvy finds on
# this machine, and an import into a connections file inside the throwaway
# HOME; the operator's own ~/.olvy/studio.json is never touched.
source "$scripts_dir/pg-cluster.sh"
pg_state="$sandbox_home/pg-cluster.env"
pg_running=""
stop_demo_cluster() {
    if [[ -n "$pg_running" ]]; then
        pg_cluster_stop "$pg_state" || true
        pg_running=""
    fi
}
# The stand-in's own clean-up still runs, after the cluster is stopped.
trap 'stop_demo_cluster; stop_stand_in' EXIT
if (exec 3<>/dev/tcp/127.0.0.1/5432) 2>/dev/null; then
    printf '\nport 5432 is taken: showing what is found there instead of a throwaway cluster\n'
elif pg_cluster_start "$pg_state" --port 5432 shop inventory; then
    pg_running=1
    printf '\nthrowaway PostgreSQL cluster on 127.0.0.1:5432 with the databases shop and inventory\n'
else
    printf '\nthe throwaway PostgreSQL cluster did not start; showing what is found without it\n'
fi
step db doctor
step db detect
step db detect --json --driver postgres
export STUDIO_CONNECTIONS_FILE="$sandbox_home/studio/connections.json"
step db import --from-detect --all --group "Demo"
printf '\n\033[1m$ cat %s\033[0m\n' "$STUDIO_CONNECTIONS_FILE"
cat "$STUDIO_CONNECTIONS_FILE" 2>/dev/null || echo "(no connections file)"
echo
unset STUDIO_CONNECTIONS_FILE

# The local database agent: started in the background on a free loopback
# port (its token redacted in the table), asked for its token, called like a
# browser page would, then stopped. The exit trap stops it on a failed run.
agent_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 4060)"
agent_olvy="$olvy"
step db agent start --port "$agent_port"
step --output json db agent status
agent_token="$("$olvy" --output json db agent status | sed -n 's/^  "token": "\(.*\)",*$/\1/p')"
printf '\n\033[1m$ curl http://127.0.0.1:%s/v1/health\033[0m\n' "$agent_port"
curl -sS "http://127.0.0.1:$agent_port/v1/health" || echo "(exit code $?)"
echo
printf '\n\033[1m$ curl -H "Authorization: Bearer $token" http://127.0.0.1:%s/v1/local-db/candidates\033[0m\n' "$agent_port"
curl -sS -H "Authorization: Bearer $agent_token" "http://127.0.0.1:$agent_port/v1/local-db/candidates" ||
    echo "(exit code $?)"
echo
step db agent stop
agent_olvy=""

# The local studio from the repository root: the committed UI, the stand-in
# studio server that `make build` built, and a database agent that finds the
# databases on this machine. It stays up until Enter is pressed (at once
# without a terminal); if anything fails first, the exit trap takes it down.
# The demo names the checkout it has just built with OLVY_STUDIO_REPO_ROOT:
# `up` then trusts it as named, where a tree it finds by itself must lie
# below folders no other user can write (a clone in the shared temporary
# folder does not).
studio_up=""
studio_down() {
    if [[ -n "$studio_up" ]]; then
        "$olvy" studio down >/dev/null 2>&1 || true
        studio_up=""
    fi
}
trap 'studio_down; stop_demo_cluster; stop_stand_in' EXIT
cd "$scripts_dir/.."
printf '\n\033[1m$ export OLVY_STUDIO_REPO_ROOT=%q\033[0m\n' "$PWD"
export OLVY_STUDIO_REPO_ROOT="$PWD"
studio_up=1
studio_args=(studio up)
[[ -t 0 && -t 1 ]] || studio_args+=(--no-open-browser)
step "${studio_args[@]}"
ui_url="$("$olvy" --output json studio status | sed -n 's/^  "ui_url": "\(.*\)",*$/\1/p')"
printf '\nstudio UI at %s\n' "${ui_url:-(not running)}"
step studio status
if [[ -t 0 ]]; then
    read -r -p "Press Enter to take the studio down. " _
fi
step studio down
studio_up=""
unset OLVY_STUDIO_REPO_ROOT
stop_demo_cluster
