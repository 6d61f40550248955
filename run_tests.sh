#!/usr/bin/env bash
# Builds and runs every test: the layout of the sources against
# .clang-format (tools/check_format.sh); the suite as built normally; the project
# installed and used by programs of others (find_package, pkg-config,
# add_subdirectory) with its exported symbols checked; the suite under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer,
# once more with clang and the POSIX layer as macOS and the BSDs build it
# (poll instead of epoll, no Linux-only call), and cross-built for Windows under
# Wine (tests/wine/run.sh); then the browser tests against the
# real program (the demo's pages, a web site packed into an image and
# from a folder, and revisits of it and of a documentation tree watched
# over the DevTools protocol), the load test with h2load, ab and crowds of
# clients, every fuzz target for a minute (less with fewer than 8 cores), and a short run of
# the benchmark so that it cannot rot.  Installs what a test needs when it is
# missing.  Within 45 minutes on a 2-core machine: what runs for a set time
# (fuzzing, the load test) scales with the cores, and no suite is left out.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

suite() { # build-dir, extra cmake arguments...
    local dir=$1; shift
    echo "=== $dir: build"
    cmake -S . -B "$dir" -DHTTPD_WERROR=ON "$@" >/dev/null
    if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
        grep -E -A5 "error|Error" "$dir/build.log" | head -60
        return 1
    fi
    echo "=== $dir: test"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

need_package() { # command, package
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "=== installing $2"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2"
}
need_package curl curl
need_package pkg-config pkg-config
need_package clang++ clang
# ombrix-mkimage --gzip, and its test, build against zlib (the tool alone).
if [ ! -f /usr/include/zlib.h ]; then
    echo "=== installing zlib1g-dev"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zlib1g-dev
fi
need_package strace strace # the session ids traced to their random source
# Python's requests for the servlet tests of methods and answers.
python3 -c 'import requests' 2>/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-requests; }

echo "=== format: the sources against .clang-format"
tools/check_format.sh

suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== consumers: install, symbol check, find_package, pkg-config, add_subdirectory"
tests/consumers/run.sh "$PWD/build-consumers"
# The portable pass is also the clang build, so that both compilers build
# everything warning-free.
suite build-poll -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTPD_POSIX_PORTABLE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHTTPD_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTPD_SANITIZE=thread
echo "=== Windows build: mingw-w64 cross-build, its suites and its demo under Wine (installs both)"
tests/wine/run.sh "$PWD/build-test/httpd_demo"

if [ -x tests/browser/run.sh ]; then
    echo "=== browser test"
    tests/browser/run.sh "$PWD/build-test/httpd_demo"
fi
echo "=== site test: a packed site from an image and from a directory (curl, wget, Chromium)"
tests/browser/site.sh "$PWD/build-test/httpd_demo" "$PWD/build-test/tools/ombrix-mkimage"
echo "=== cache test: revisits and --gzip in Chromium over the DevTools protocol (the test site, python-requests-doc)"
tests/browser/cache.sh "$PWD/build-test/httpd_demo" "$PWD/build-test/tools/ombrix-mkimage"
echo "=== load test: h2load, ab, http.client, crowds of 48 (installs nghttp2-client and apache2-utils)"
tests/load/run.sh "$PWD/build-test/httpd_demo"
# A minute per target with 8 cores or more, 15 s on 2.
echo "=== fuzzing, ${HTTPD_FUZZ_SECONDS:=$((jobs >= 8 ? 60 : 60 * jobs / 8))} s per target"
fuzz/run.sh "$HTTPD_FUZZ_SECONDS"

echo "=== benchmark smoke run"
bench/run.sh --quick

echo "=== all tests passed"
