#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on a free loopback port, for tests and the
# demo. Never touches a cluster of the system's own.
#
#   pg-cluster.sh start STATE [--superuser NAME] [--password-role NAME=PASSWORD] [--no-databases] [--port PORT] [DATABASE...]
#   pg-cluster.sh stop STATE
#
# start creates the cluster (databases app and shop when none is named and
# --no-databases is not given), starts the server and writes STATE, lines of
# NAME=value: PORT, DIR, PID, SUPERUSER. A password role may log in over TCP
# only with its password; every other role is trusted. stop ends the server
# by its pid and removes the folder and STATE. Durability is off: nothing
# here outlives a run. The script may also be sourced: pg_cluster_start
# STATE ... and pg_cluster_stop STATE then do the same, each in a subshell
# that leaves the caller's options and environment alone.

# libpq reads these; our own tools must not.
pg_cluster_clear_env() {
    local name
    for name in $(compgen -e); do
        [[ "$name" == PG* ]] && unset "$name"
    done
}

pg_cluster_bindir() {
    local dir
    if command -v pg_config >/dev/null 2>&1; then
        dir="$(pg_config --bindir)"
        [[ -x "$dir/initdb" ]] && { echo "$dir"; return 0; }
    fi
    for dir in /usr/lib/postgresql/*/bin; do
        [[ -x "$dir/initdb" ]] && { echo "$dir"; return 0; }
    done
    return 1
}

# Runs a command as the cluster's owner: initdb and the server refuse root.
pg_cluster_as_owner() {
    if [[ "$(id -u)" -eq 0 ]]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# A port where nothing answers now (the server's own bind decides in the end).
pg_cluster_pick_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 30000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

pg_cluster_fail() {
    echo "pg-cluster: $*" >&2
    return 1
}

# pg_cluster_stop STATE
pg_cluster_stop() (
    set +e -u -o pipefail
    local state="$1" dir="" pid=""
    [[ -f "$state" ]] || return 0
    dir="$(sed -n 's/^DIR=//p' "$state")"
    if [[ -n "$dir" && -f "$dir/data/postmaster.pid" ]]; then
        pid="$(head -n 1 "$dir/data/postmaster.pid")"
    fi
    [[ -z "$pid" ]] && pid="$(sed -n 's/^PID=//p' "$state")"
    if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
        kill -INT "$pid" 2>/dev/null
        # Fast shutdown takes well under a second; past 10 it is killed.
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null
            for _ in $(seq 1 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
        fi
    fi
    # Only a folder this script made is removed.
    if [[ "$dir" == /tmp/olvy-pg.* && -d "$dir" ]]; then
        rm -rf "$dir"
    fi
    rm -f "$state"
)

# pg_cluster_start STATE [--superuser NAME] [--password-role NAME=PASSWORD] [--no-databases] [--port PORT] [DATABASE...]
# --port asks for that port instead of a free one found by chance.
pg_cluster_start() (
    set +e -u -o pipefail
    local state="$1"
    shift
    local superuser=postgres password_role="" databases=() defaults=1 fixed_port=""
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --no-databases) defaults=0; shift ;;
            --superuser) superuser="$2"; shift 2 ;;
            --password-role) password_role="$2"; shift 2 ;;
            --port) fixed_port="$2"; shift 2 ;;
            --) shift; databases+=("$@"); break ;;
            *) databases+=("$1"); shift ;;
        esac
    done
    [[ ${#databases[@]} -eq 0 && $defaults -eq 1 ]] && databases=(app shop)

    pg_cluster_clear_env
    local bindir
    bindir="$(pg_cluster_bindir)" || { pg_cluster_fail "initdb not found (is the postgresql package installed?)"; return 1; }
    if [[ "$(id -u)" -eq 0 ]] && ! id postgres >/dev/null 2>&1; then
        pg_cluster_fail "running as root needs the postgres user"
        return 1
    fi
    pg_cluster_stop "$state"
    mkdir -p "$(dirname "$state")"

    # Directly under /tmp: a folder inside a root-only test home could not be
    # entered by the postgres user.
    local dir
    dir="$(mktemp -d /tmp/olvy-pg.XXXXXXXX)" || { pg_cluster_fail "could not create a folder in /tmp"; return 1; }
    printf 'DIR=%s\n' "$dir" >"$state"
    [[ "$(id -u)" -eq 0 ]] && chown postgres: "$dir"
    chmod 700 "$dir"

    if ! pg_cluster_as_owner "$bindir/initdb" -D "$dir/data" -U "$superuser" --auth=trust -E UTF8 --locale=C --no-sync \
        >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        pg_cluster_stop "$state"
        pg_cluster_fail "initdb failed"
        return 1
    fi
    if [[ -n "$password_role" ]]; then
        local hba="$dir/data/pg_hba.conf"
        # First match wins: the role needs its password over TCP.
        { printf 'host all %s 127.0.0.1/32 scram-sha-256\n' "${password_role%%=*}"; cat "$hba"; } >"$hba.new"
        mv "$hba.new" "$hba"
        [[ "$(id -u)" -eq 0 ]] && chown postgres: "$hba"
    fi

    local port="" pid="" attempt
    for attempt in 1 2 3 4 5; do
        if [[ -n "$fixed_port" ]]; then
            [[ $attempt -gt 1 ]] && break
            port="$fixed_port"
        else
            port="$(pg_cluster_pick_port)" || break
        fi
        # Its own session, every stream away from ours, so whoever started
        # this script is not kept waiting on them.
        pg_cluster_as_owner setsid "$bindir/postgres" -D "$dir/data" -p "$port" -c listen_addresses=127.0.0.1 -c fsync=off \
            -k "$dir" </dev/null >"$dir/server.log" 2>&1 &
        local starter=$! ready=0
        for _ in $(seq 1 200); do
            if "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" -U "$superuser" -d postgres -t 1 2>/dev/null; then
                ready=1
                break
            fi
            # Gone already: most likely another program took the port.
            kill -0 "$starter" 2>/dev/null || break
            sleep 0.05
        done
        if [[ $ready -eq 1 ]]; then
            pid="$(head -n 1 "$dir/data/postmaster.pid")"
            break
        fi
        port=""
    done
    # The state names the data folder's pid file from here on.
    printf 'DIR=%s\n' "$dir" >"$state"
    if [[ -z "$port" ]]; then
        cat "$dir/server.log" >&2
        if [[ -f "$dir/data/postmaster.pid" ]]; then
            kill -KILL "$(head -n 1 "$dir/data/postmaster.pid")" 2>/dev/null
        fi
        rm -rf "$dir"
        rm -f "$state"
        pg_cluster_fail "the server did not start"
        return 1
    fi

    local psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$superuser" -d postgres)
    local name quoted
    for name in ${databases[@]+"${databases[@]}"}; do
        quoted="\"${name//\"/\"\"}\""
        if ! "${psql[@]}" -c "CREATE DATABASE $quoted" >/dev/null; then
            pg_cluster_stop_dir "$dir" "$pid" "$state"
            pg_cluster_fail "could not create the database $name"
            return 1
        fi
    done
    if [[ -n "$password_role" ]]; then
        local role="${password_role%%=*}" secret="${password_role#*=}"
        if ! "${psql[@]}" -c "CREATE ROLE \"$role\" LOGIN PASSWORD '${secret//\'/\'\'}'" >/dev/null; then
            pg_cluster_stop_dir "$dir" "$pid" "$state"
            pg_cluster_fail "could not create the role $role"
            return 1
        fi
    fi
    printf 'PORT=%s\nDIR=%s\nPID=%s\nSUPERUSER=%s\n' "$port" "$dir" "$pid" "$superuser" >"$state"
)

pg_cluster_stop_dir() {
    printf 'DIR=%s\nPID=%s\n' "$1" "$2" >"$3"
    pg_cluster_stop "$3"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    case "${1:-}" in
        start) shift; [[ $# -ge 1 ]] || { echo "usage: $0 start STATE [options] [DATABASE...]" >&2; exit 2; }
               pg_cluster_start "$@" || exit 1 ;;
        stop) [[ $# -eq 2 ]] || { echo "usage: $0 stop STATE" >&2; exit 2; }
              pg_cluster_stop "$2" ;;
        *) echo "usage: $0 start|stop STATE ..." >&2; exit 2 ;;
    esac
fi
