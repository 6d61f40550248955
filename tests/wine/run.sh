#!/usr/bin/env bash
# The Windows build, tested under Wine: cross-builds the project with
# Debian's mingw-w64 (GoogleTest built from Debian's googletest sources with
# the same compiler), runs the platform, RAM drive and engine suites and
# the examples under Wine through CTest, then drives the Windows demo from
# this side: its console dialogue byte for byte, Ctrl-C, the end of input,
# and its pages fetched with curl and compared with the Linux demo's.
# Installs the cross compiler, Wine and the GoogleTest sources when they are
# missing.
#
#   tests/wine/run.sh [linux-demo]    (default build-test/httpd_demo)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
LINUX_DEMO=${1:-$ROOT/build-test/httpd_demo}
BUILD=$ROOT/build-mingw
GTEST_BUILD=$ROOT/build-mingw-gtest
jobs=$(nproc)

step_start=$(date +%s)
step() { # name: prints the time the previous step took
    local now
    now=$(date +%s)
    echo "=== wine: $1 (previous step $((now - step_start)) s)"
    step_start=$now
}

# ------------------------------------------------------------ packages ----
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null 2>&1 || missing+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v curl >/dev/null 2>&1 || missing+=(curl)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

export WINEDEBUG=-all
export WINEPREFIX=$BUILD/wineprefix
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts

# --------------------------------------------------------------- build ----
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
if [ ! -f "$GTEST_BUILD/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    step "building GoogleTest from /usr/src/googletest for Windows"
    cmake -S /usr/src/googletest -B "$GTEST_BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_INSTALL_PREFIX="$GTEST_BUILD/prefix" >/dev/null
    cmake --build "$GTEST_BUILD" -j"$jobs" >/dev/null
    cmake --install "$GTEST_BUILD" >/dev/null
fi

mkdir -p "$BUILD"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    step "creating the Wine prefix"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
# One wine server for the whole run.  Left to itself, the server ends as its
# last program ends, and a program that starts just then on a busy machine
# can lose its link to it ("wine client error:0: recvmsg: Connection reset by
# peer"); every program would also start the server and Wine's own services
# anew.  The services start here, with no output of ours open: a service
# started by a test would hold that test's output open for as long as the
# server lives, and CTest would wait for it.
wineserver -k 2>/dev/null || true # a server left by an interrupted run
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1 || true

step "cross-building with mingw-w64"
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DHTTPD_WERROR=ON \
    -DGTest_DIR="$GTEST_BUILD/prefix/lib/cmake/GTest" -DHTTPD_EXAMPLES=ON >/dev/null
if ! cmake --build "$BUILD" -j"$jobs" >"$BUILD/build.log" 2>&1; then
    grep -E -A5 "error|Error" "$BUILD/build.log" | head -60
    exit 1
fi

# ---------------------------------------------------------------- test ----
step "platform, RAM drive and engine suites and the examples under Wine"
# A test that failed through Wine's own error, not the program's (see
# own_errors.py), runs again, at most twice and one at a time; any other
# failure fails the run at once, and so does a third such error.
if ! (cd "$BUILD" && ctest --output-on-failure -j"$jobs" --timeout 300); then
    for again in 1 2 3; do
        echo "=== wine: the failed tests, and why:"
        if ! python3 tests/wine/own_errors.py "$BUILD"; then
            echo "=== wine: a test failed through the program, not through Wine"
            exit 1
        fi
        if [ "$again" = 3 ]; then
            echo "=== wine: Wine's own error again after two runs more; giving up"
            exit 1
        fi
        echo "=== wine: each failed through Wine's own error: running them again ($again of 2)"
        (cd "$BUILD" && ctest --rerun-failed --output-on-failure -j1 --timeout 300) && break
    done
fi

step "the Windows demo from this side: console dialogue, Ctrl-C, curl"
python3 tests/wine/demo_test.py "$BUILD/httpd_demo.exe" "$LINUX_DEMO"

step "done"
