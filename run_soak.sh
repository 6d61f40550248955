#!/usr/bin/env bash
# The load and soak tests with large counts (HTTPD_LOAD_SCALE; by default 50
# with 8 cores or more, 6 per core below that), under AddressSanitizer with
# LeakSanitizer and then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
cores=$(nproc)
export HTTPD_LOAD_SCALE=${HTTPD_LOAD_SCALE:-$((cores >= 8 ? 50 : 6 * cores))}
for cfg in "build-asan -DCMAKE_BUILD_TYPE=Debug -DHTTPD_SANITIZE=address,undefined" \
           "build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTPD_SANITIZE=thread"; do
    set -- $cfg
    dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --target robust_load_test robust_badinput_test -j"$cores" >/dev/null
    echo "=== $dir, scale $HTTPD_LOAD_SCALE"
    "$dir/robust_load_test"
    "$dir/robust_badinput_test"
done
