#!/usr/bin/env bash
# The load and soak tests with large counts (HTTPD_LOAD_SCALE, default 50),
# under AddressSanitizer with LeakSanitizer and then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
export HTTPD_LOAD_SCALE=${HTTPD_LOAD_SCALE:-50}
for cfg in "build-asan -DCMAKE_BUILD_TYPE=Debug -DHTTPD_SANITIZE=address,undefined" \
           "build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTPD_SANITIZE=thread"; do
    set -- $cfg
    dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --target robust_load_test robust_badinput_test -j"$(nproc)" >/dev/null
    echo "=== $dir, scale $HTTPD_LOAD_SCALE"
    "$dir/robust_load_test"
    "$dir/robust_badinput_test"
done
