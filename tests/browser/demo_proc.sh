#!/usr/bin/env bash
# Sourced by the site and cache tests: demos started on a free port with
# their console in $work, each under a name (several may run at once), the
# check counter, and the clean-up of whatever still runs at exit.  Expects
# $demo (the program) and $work (a scratch folder) to be set.
failed=0
fail() {
    echo "FAIL $*"
    failed=$((failed + 1))
}

declare -A demo_pid demo_base demo_fd

# demo_start NAME OPTION...: starts the demo with the options; sets
# demo_base[NAME] (http://127.0.0.1:PORT) and demo_pid[NAME].  Returns 1,
# with its console shown, when it does not come up.
demo_start() {
    local name=$1 fd
    shift
    rm -f "$work/$name.in" "$work/$name.console"
    mkfifo "$work/$name.in"
    "$demo" --port 0 "$@" <"$work/$name.in" >"$work/$name.console" 2>&1 &
    demo_pid[$name]=$!
    exec {fd}>"$work/$name.in"
    demo_fd[$name]=$fd
    demo_base[$name]=""
    for _ in $(seq 1 150); do
        demo_base[$name]="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/$name.console" || true)"
        [ -n "${demo_base[$name]}" ] && return 0
        kill -0 "${demo_pid[$name]}" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/$name.console"
    return 1
}

# demo_stop NAME: answers the demo's question with y and checks that it
# shut down cleanly with exit status 0.
demo_stop() {
    local name=$1 rc=0 pid=${demo_pid[$1]} fd=${demo_fd[$1]}
    echo y >&"$fd"
    exec {fd}>&-
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    wait "$pid" || rc=$?
    unset "demo_pid[$name]"
    [ "$rc" -eq 0 ] || fail "$name: the demo exited with $rc"
    grep -q "Shutting down HTTPD... OK" "$work/$name.console" || fail "$name: no clean shut-down"
}

# For the EXIT trap: ends every demo still running and removes $work.
demo_cleanup() {
    local pid
    for pid in "${demo_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
