#!/usr/bin/env bash
# The performance harness in one command: builds the release build in
# build-bench/, installs the load generator and the peer servers when they
# are missing, and runs bench/bench.py, which measures the demo against
# lighttpd and nginx and writes bench/results/latest.md and latest.png.
#
#   bench/run.sh            full run: 3 s per measurement, 5 repetitions
#   bench/run.sh --quick    smoke run for the test command: 1 s, 1 repetition,
#                           report under build-bench/results-quick/
#   --results DIR           the report goes to DIR instead
#
# Exits non-zero only when the harness fails, never for a missed target.
# BENCH_SERVER_CPU / BENCH_CLIENT_CPU choose the cores (default 0 for the
# servers and 1-3 for wrk, which needs at least twice the server's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
quick=()
extra=()
results=$root/bench/results
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=(--quick); results=$build/results-quick ;;
    --results) results=${2:?--results needs a folder}; shift ;; # instead of bench/results
    --results=*) results=${1#--results=} ;;
    *) extra+=("$1") ;; # passed on to bench.py (--scenarios, --reps, --duration)
    esac
    shift
done

echo "=== bench: release build in $build"
cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
mkdir -p "$build"
if ! cmake --build "$build" --target httpd_demo httpd_demo_dynamic httpd_micro alloc_count ombrix_ceiling -j4 >"$build/build.log" 2>&1; then
    grep -E -A5 "error|Error" "$build/build.log" | head -60
    echo "bench: harness failure: build failed" >&2
    exit 1
fi

# wrk and gnuplot are required; a peer server that cannot be installed is
# left out of the comparison (the report says so).
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v lighttpd >/dev/null || missing+=(lighttpd)
command -v nginx >/dev/null || missing+=(nginx)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
if [ ${#missing[@]} -gt 0 ]; then
    echo "=== bench: installing ${missing[*]}"
    if [ "$(id -u)" -eq 0 ]; then
        apt_get=(apt-get)
    else
        apt_get=(sudo -n apt-get)
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Package installation must not start the peers as system services.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ "$(id -u)" -eq 0 ] && [ ! -e $policy ]; then
        printf '#!/bin/sh\nexit 101\n' >$policy && chmod +x $policy && made_policy=1
    fi
    "${apt_get[@]}" update -qq >/dev/null 2>&1 || true
    for pkg in "${missing[@]}"; do
        "${apt_get[@]}" install -y -qq "$pkg" >/dev/null 2>&1 || echo "warning: could not install $pkg"
    done
    [ $made_policy -eq 1 ] && rm -f $policy
fi
command -v wrk >/dev/null || { echo "bench: harness failure: wrk is not available" >&2; exit 1; }

exec python3 "$root/bench/bench.py" "${quick[@]}" ${extra[@]+"${extra[@]}"} \
    --demo "$build/root/httpd_demo" --alloc-demo "$build/httpd_demo_dynamic" --micro "$build/httpd_micro" --shim "$build/alloc_count.so" \
    --ceiling "$build/ceiling" \
    --scratch "$build/bench-scratch" --results "$results" --peers lighttpd,nginx
