#!/usr/bin/env bash
# The load test with real clients against the demo binary given as $1:
# h2load keeping 10 and 4 requests in flight per connection, ab with
# keep-alive (GET and HEAD), bursts of 100 clients beyond the 48 connection
# records (ab with and without keep-alive, h2load), none of whose requests
# may fail, Python's http.client for HEAD then GET on one connection, two
# crowds that hold every connection record (48 idle keep-alive connections,
# 48 trickling headers) while newcomers (raw clients, then headless
# Chromium) must be served within a second or two, and crowds of 10 and 48
# slow readers of a large file of a site (--www) beside a reader at 64 KB/s.
# Every run is bounded in count and time, the request counts scaled with the
# cores; the whole takes about a minute.  Installs nghttp2-client and apache2-utils
# (Debian) when h2load or ab is missing, Chromium and playwright-core as the
# browser tests do.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
demo="${1:?usage: run.sh path/to/httpd_demo}"

if ! command -v h2load >/dev/null 2>&1 || ! command -v ab >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    echo "== installing nghttp2-client and apache2-utils"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nghttp2-client apache2-utils >/dev/null
fi

work="$(mktemp -d)"
demo_pids=()
cleanup() {
    for pid in "${demo_pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A demo on a free port (arguments: a name, then the demo's options); its
# console goes to a file, its input stays open until the end (the operator's
# prompt is never answered).  Sets $port.
start_demo() {
    local name=$1
    shift
    mkfifo "$work/$name.in"
    "$demo" --port 0 "$@" <"$work/$name.in" >"$work/$name.txt" 2>&1 &
    demo_pids+=($!)
    exec {fd}>"$work/$name.in"
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/$name.txt" | head -1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the demo did not start"; cat "$work/$name.txt"; exit 1; }
}

# The slow readers' site: a file of 8 MB, more than the socket buffers of
# a reader hold, one of 512 KB for the reader at 64 KB/s, and a small page.
mkdir -p "$work/site"
python3 -c "
import sys
d = sys.argv[1]
open(d + '/big.bin', 'wb').write(bytes(range(256)) * 32768)
open(d + '/mid.bin', 'wb').write(bytes(range(255, -1, -1)) * 2048)
open(d + '/small.txt', 'w').write('small')
" "$work/site"
start_demo site --www "$work/site"
site_port=$port
start_demo demo
base="http://127.0.0.1:$port"
failed=0

# The request counts below are those of a machine with 8 cores or more; with
# fewer, each run sends its share (an eighth per core, at least 1000), so that
# a 2-core machine finishes in the same time.
cores=$(nproc)
scaled() { # requests
    local n=$(($1 * (cores >= 8 ? 8 : cores) / 8))
    echo $((n < 1000 && $1 > 1000 ? 1000 : (n < 1000 ? $1 : n)))
}

# h2load: "N succeeded, 0 failed, 0 errored, 0 timeout" with every request
# answered 2xx.
h2() { # note, requests, arguments...
    local note=$1 n
    n=$(scaled "$2")
    shift 2
    local out
    out=$(timeout 60 h2load --h1 -n "$n" "$@" 2>&1) || true
    local line finished
    line=$(echo "$out" | grep -E '^requests:' || true)
    finished=$(echo "$out" | sed -n 's/^finished in \([0-9.]*m*s\), \([0-9.]*\) req\/s.*/\2 requests\/s (\1)/p')
    if echo "$line" | grep -q "$n succeeded, 0 failed, 0 errored, 0 timeout" &&
        echo "$out" | grep -q "status codes: $n 2xx"; then
        printf '  %-44s ok    %s\n' "$note" "$finished"
    else
        printf '  %-44s FAILED\n%s\n' "$note" "$out" | head -30
        failed=1
    fi
}

# ab: every request complete, none failed, every one on a kept connection.
ab_run() { # note, requests, arguments...
    local note=$1 n
    n=$(scaled "$2")
    shift 2
    local out
    out=$(timeout 60 ab -q -n "$n" "$@" 2>&1) || true
    local rate
    rate=$(echo "$out" | sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p')
    if echo "$out" | grep -q "^Complete requests: *$n\$" && echo "$out" | grep -q '^Failed requests: *0$' &&
        echo "$out" | grep -q "^Keep-Alive requests: *$n\$" && ! echo "$out" | grep -q '^Non-2xx'; then
        printf '  %-44s ok    %s requests/s\n' "$note" "$rate"
    else
        printf '  %-44s FAILED\n%s\n' "$note" "$out" | head -40
        failed=1
    fi
}

# ab without keep-alive and with it, for bursts beyond the connection table:
# every request complete, none failed, all 2xx (a connection may be closed
# after an answer while newcomers wait, so not all stay kept).
ab_burst() { # note, requests, arguments...
    local note=$1 n
    n=$(scaled "$2")
    shift 2
    local out
    out=$(timeout 60 ab -q -n "$n" "$@" 2>&1) || true
    local rate
    rate=$(echo "$out" | sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p')
    if echo "$out" | grep -q "^Complete requests: *$n\$" && echo "$out" | grep -q '^Failed requests: *0$' &&
        ! echo "$out" | grep -q '^Non-2xx'; then
        printf '  %-44s ok    %s requests/s\n' "$note" "$rate"
    else
        printf '  %-44s FAILED\n%s\n' "$note" "$out" | head -40
        failed=1
    fi
}

echo "== load test against $base (request counts for $cores cores: $(scaled 20000) of 20000 and so on)"
h2 "h2load -c 10 -m 10, index.html" 20000 -c 10 -m 10 "$base/index.html"
h2 "h2load -c 48 -m 10, index.html" 20000 -c 48 -m 10 "$base/index.html"
h2 "h2load -c 4 -m 4, counter servlet" 20000 -c 4 -m 4 "$base/counter?c=41"
h2 "h2load -c 8 -m 10, chargen1 page of 27 KB" 2000 -c 8 -m 10 "$base/chargen1?ln=300"
ab_run "ab -k -c 10, index.html" 10000 -k -c 10 "$base/index.html"
ab_run "ab -k -i -c 10 (HEAD), index.html" 10000 -k -i -c 10 "$base/index.html"
ab_run "ab -k -i -c 48 (HEAD), counter servlet" 10000 -k -i -c 48 "$base/counter?c=3"
ab_run "ab -k -c 48, counter servlet" 10000 -k -c 48 "$base/counter?c=3"
echo "== bursts of 100 clients beyond the 48 connection records"
ab_burst "ab -c 100, index.html" 20000 -c 100 "$base/index.html"
ab_burst "ab -k -c 100, index.html" 20000 -k -c 100 "$base/index.html"
h2 "h2load --h1 -c 100, index.html" 20000 -c 100 "$base/index.html"

echo "== Python http.client and crowds"
timeout 120 python3 "$here/clients.py" "$port" "$site_port" "$work/site" || failed=1

# Headless Chromium beside the same two crowds (Chromium and playwright-core
# as the browser tests install them).
echo "== Chromium beside crowds of 48"
browser="$here/../browser"
(here="$browser" && . "$browser/setup.sh" && timeout 90 node "$browser/crowd.mjs" "$demo") || failed=1

if [ "$failed" != 0 ]; then
    echo "== load test FAILED"
    exit 1
fi
echo "== load test passed"
