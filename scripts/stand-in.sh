# Sourced by the demo and the benchmark: a throwaway HOME that points
# nowhere but 127.0.0.1, and the stand-in platform, stopped by its process
# id when the script ends, on success and on failure alike.
sandbox_home="$(mktemp -d)"
sim_pid=""
sim_out="$sandbox_home/sim.out"
# Set to the olvy binary once a script starts a database agent through it.
agent_olvy=""
stop_stand_in() {
    if [[ -n "$agent_olvy" ]]; then
        "$agent_olvy" db agent stop >/dev/null 2>&1 || true
    fi
    if [[ -n "$sim_pid" ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$sandbox_home"
}
trap stop_stand_in EXIT
export HOME="$sandbox_home" XDG_CONFIG_HOME="$sandbox_home/config" no_proxy='*' NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY OLVY_ACCESS_TOKEN OLVY_REFRESH_TOKEN \
    OLVY_DB_AGENT_STATE_PATH
# git (which `ship` runs) sees a configuration of ours only, and no repository
# above the throwaway folder.
printf '[user]\n\tname = Olvy Demo\n\temail = demo@olvy.example\n[init]\n\tdefaultBranch = main\n' \
    >"$sandbox_home/gitconfig"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL="$sandbox_home/gitconfig" GIT_CEILING_DIRECTORIES="$sandbox_home"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE

# start_stand_in BINARY LINES [ARGS...]: starts it and waits for LINES lines
# of its output (the address first) in $sim_out. Not in a subshell: the
# process id must reach the trap.
start_stand_in() {
    local binary="$1" lines="$2"
    shift 2
    "$binary" "$@" >"$sim_out" 2>"$sandbox_home/sim.err" &
    sim_pid=$!
    for _ in $(seq 1 100); do
        [[ $(wc -l <"$sim_out") -ge $lines ]] && break
        sleep 0.05
    done
    if [[ $(wc -l <"$sim_out") -lt $lines ]]; then
        echo "the stand-in platform did not start:" >&2
        cat "$sandbox_home/sim.err" >&2
        exit 1
    fi
}
