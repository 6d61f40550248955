#!/usr/bin/env bash
# User-space instructions per request of the demo, counted by callgrind while
# wrk loads it: a figure that does not move with the machine's other load, for
# comparing two trees on a busy machine.  The demo runs under callgrind; after
# a warm-up its counters are zeroed, wrk runs, the counters are dumped, and the
# instructions are divided by the requests wrk completed.  A pass of the loop
# serves several connections at once, so the figure depends a little on the
# connection count; compare only runs with the same arguments.
#
#   bench/callgrind.sh DEMO [CONNECTIONS=8] [SECONDS=10] [PATH=/]
set -euo pipefail
demo=$1 conns=${2:-8} secs=${3:-10} path=${4:-/}
command -v valgrind >/dev/null && command -v wrk >/dev/null && command -v callgrind_control >/dev/null ||
    { echo "callgrind.sh: needs valgrind and wrk" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill "$feeder" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/in"
sleep 600 >"$dir/in" & # keeps the console's input open
feeder=$!
valgrind --tool=callgrind --callgrind-out-file="$dir/cg.%p" "$demo" --port 0 <"$dir/in" >"$dir/out" 2>"$dir/err" &
vg=$!
port=
for _ in $(seq 1 300); do
    port=$(grep -o 'http://127.0.0.1:[0-9]*' "$dir/out" | head -1 | sed 's/.*://') || true
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "callgrind.sh: the demo did not start" >&2; cat "$dir/out" "$dir/err" >&2; exit 1; }
url="http://127.0.0.1:$port$path"
wrk -t2 -c"$conns" -d2s "$url" >/dev/null # warm-up
callgrind_control -z "$vg" >/dev/null 2>&1
requests=$(wrk -t2 -c"$conns" -d"${secs}s" "$url" | awk '/requests in/ {print $1}')
callgrind_control -d "$vg" >/dev/null 2>&1
kill "$vg"
wait "$vg" 2>/dev/null || true
# The dump taken right after wrk holds exactly its run.
ir=$(awk '/^summary:|^totals:/ {print $2; exit}' "$dir"/cg.*.1)
echo "requests $requests instructions $ir per-request $((ir / requests))"
