#!/usr/bin/env bash
# The project as other people's programs use it, outside the source tree:
# installs the libraries into a temporary prefix, checks with nm that they
# export only prefixed symbols, that the HTTP library keeps every mutable
# object in its state structures and that its engine and servlet files call
# each other in one direction only (and that each check catches a planted
# fault),
# then builds three consumers, each run and asked for a page with curl:
#   find_package    a C++ program finding the installed CMake package, with
#                   a site of its own linked in by the installed tool
#   pkg_config      a C program knowing only ombrix-httpd.pc
#   subdirectory    a parent project building the sources with
#                   add_subdirectory, without GoogleTest, beside its own
#                   target named "platform", at its own C++ level
#
#   tests/consumers/run.sh [work-dir]      (default: a fresh temporary one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
jobs=$(nproc)
echo "=== consumers in $work"

quiet() { # log-file, command...
    local log=$1; shift
    if ! "$@" >"$log" 2>&1; then
        tail -40 "$log"
        echo "consumers: failed: $*" >&2
        exit 1
    fi
}

# ------------------------------------------------------------ install ----
prefix=$work/prefix
quiet "$work/lib-configure.log" cmake -S "$root" -B "$work/lib-build" -DCMAKE_BUILD_TYPE=Release \
    -DHTTPD_TESTS=OFF -DHTTPD_DEMO=OFF -DHTTPD_EXAMPLES=OFF -DHTTPD_TOOLS=ON -DHTTPD_INSTALL=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix"
quiet "$work/lib-build.log" cmake --build "$work/lib-build" -j"$jobs"
rm -rf "$prefix"
quiet "$work/install.log" cmake --install "$work/lib-build"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
for f in include/ombrix/httpd/httpd.h include/ombrix/ramdrive/fs.h include/ombrix/platform/clock.h \
    include/ombrix/httpd/version.h lib/pkgconfig/ombrix-httpd.pc lib/cmake/ombrix_httpd/ombrix_httpd-config.cmake \
    bin/ombrix-mkimage lib/cmake/ombrix_httpd/ombrix_site.cmake share/doc/ombrix_httpd/LICENSE; do
    [ -f "$prefix/$f" ] || { echo "consumers: $f was not installed" >&2; exit 1; }
done
# The licence goes with the package: its text, the pkg-config module's
# License field and the first line of every public header.
cmp -s "$root/LICENSE" "$prefix/share/doc/ombrix_httpd/LICENSE" || { echo "consumers: LICENSE differs" >&2; exit 1; }
grep -qx 'License: MIT' "$prefix/lib/pkgconfig/ombrix-httpd.pc" || { echo "consumers: no License: MIT in the .pc" >&2; exit 1; }
for h in $(find "$prefix/include" -name '*.h'); do
    head -1 "$h" | grep -q 'SPDX-License-Identifier: MIT' || { echo "consumers: $h names no licence" >&2; exit 1; }
done
# Only the public headers: nothing of the internals.
if find "$prefix/include" -name '*.h' | grep -E 'engine|servlet\.h|fs_internal|platform\.h|text\.h'; then
    echo "consumers: an internal header was installed" >&2
    exit 1
fi

# ------------------------------------------------------------ symbols ----
"$here/check_symbols.sh" "$prefix"/lib/libombrix_*.a
# The check itself must catch what it is for: a library with a global that
# a program could well define as well.
mkdir -p "$work/stray"
printf 'unsigned conn_count;\nint httpd_fine(void) { return (int)conn_count; }\n' >"$work/stray/stray.cpp"
c++ -c "$work/stray/stray.cpp" -o "$work/stray/stray.o"
ar rcs "$work/stray/libstray.a" "$work/stray/stray.o"
if out=$("$here/check_symbols.sh" "$work/stray/libstray.a"); then
    echo "consumers: the symbol check passed a stray global" >&2
    exit 1
fi
echo "$out" | grep -q "stray symbol (B) conn_count" || { echo "consumers: unexpected: $out" >&2; exit 1; }
echo "symbol check catches a stray global: ok"

# --------------------------------------------------------------- state ----
# Every mutable object of the HTTP library lives in its state structures:
# the engine's, the servlet layer's and the test seam.  The check is shown to
# catch a planted one first: a file-local counter and a function's static.
mkdir -p "$work/state"
printf 'static unsigned hits;\nint httpd_count_hit(void) { static int calls; calls++; return (int)++hits + calls; }\n' \
    >"$work/state/stray.cpp"
c++ -O0 -c "$work/state/stray.cpp" -o "$work/state/stray.o"
ar rcs "$work/state/libstray.a" "$work/state/stray.o"
if out=$("$here/check_state.sh" "$work/state/libstray.a" httpd_engine httpd_servlets httpd_test); then
    echo "consumers: the state check passed a stray object" >&2
    exit 1
fi
echo "$out" | grep -q "(.bss): hits" && echo "$out" | grep -q "httpd_count_hit()::calls" ||
    { echo "consumers: unexpected: $out" >&2; exit 1; }
echo "state check catches a stray object: ok"
"$here/check_state.sh" "$prefix/lib/libombrix_httpd.a" httpd_engine httpd_servlets httpd_test

# ------------------------------------------------------------- layering ----
# The engine may call the servlet layer, never the other way round: the
# check is shown to catch a call back on a planted library first.
src=$(cd "$here/../.." && pwd)
mkdir -p "$work/layers/engine" "$work/layers/servlet"
printf 'int servlet_side(void);\nint engine_side(void) { return servlet_side(); }\n' >"$work/layers/engine/loop.cpp"
printf 'int engine_side(void);\nint servlet_side(void) { return engine_side() + 1; }\n' >"$work/layers/servlet/step.cpp"
c++ -c "$work/layers/engine/loop.cpp" -o "$work/layers/loop.cpp.o"
c++ -c "$work/layers/servlet/step.cpp" -o "$work/layers/step.cpp.o"
ar rcs "$work/layers/libround.a" "$work/layers/loop.cpp.o" "$work/layers/step.cpp.o"
if out=$(python3 "$here/check_layers.py" "$work/layers/libround.a" "$work/layers/engine" "$work/layers/servlet"); then
    echo "consumers: the layer check passed a servlet file that calls the engine" >&2
    exit 1
fi
echo "$out" | grep -q "step.cpp.o -> loop.cpp.o (engine_side())" || { echo "consumers: unexpected: $out" >&2; exit 1; }
echo "layer check catches a call back into the engine: ok"
python3 "$here/check_layers.py" "$prefix/lib/libombrix_httpd.a" "$src/httpd" "$src/servlet"

# ----------------------------------------------------------- consumers ----
# Runs a consumer, reads its port, fetches /page and compares it whole;
# with a fourth argument also / against that file.
serve_and_fetch() { # name, binary, expected body [, file expected at /]
    local name=$1 bin=$2 body=$3 index=${4:-} fifo=$work/$1.in
    rm -f "$fifo"
    mkfifo "$fifo"
    "$bin" <"$fifo" >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$!
    exec 9>"$fifo" # holds the consumer's standard input open
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^serving on port \([0-9]*\)$/\1/p' "$work/$name.out")
        [ -n "$port" ] && break
        sleep 0.05
    done
    if [ -z "$port" ]; then
        exec 9>&-
        kill "$pid" 2>/dev/null || true
        echo "consumers: $name did not start: $(cat "$work/$name.err")" >&2
        exit 1
    fi
    local want got
    want=$(printf 'HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n%s' \
        "$(printf '%s\r\n' "$body" | wc -c)" "$body")
    got=$(curl -s -i --max-time 5 "http://127.0.0.1:$port/page" | tr -d '\000')
    local index_ok=1
    if [ -n "$index" ]; then
        curl -s --max-time 5 -o "$work/$name.index" "http://127.0.0.1:$port/"
        cmp -s "$work/$name.index" "$index" || index_ok=0
    fi
    exec 9>&- # end of input: the consumer shuts down
    local rc=0
    wait "$pid" || rc=$?
    if [ "$got" != "$want"$'\r' ]; then
        echo "consumers: $name answered:"; printf '%s\n' "$got" | od -c | head -20
        echo "consumers: wanted:"; printf '%s\r\n' "$want" | od -c | head -20
        exit 1
    fi
    [ $index_ok -eq 1 ] || { echo "consumers: $name served another / than $index" >&2; exit 1; }
    [ $rc -eq 0 ] || { echo "consumers: $name exited with $rc" >&2; exit 1; }
    echo "$name: page fetched, clean exit: ok"
}

# Each consumer is copied out of the tree first, so that nothing but the
# installed package (or the source given on purpose) can be found.
build_consumer() { # name, cmake arguments...
    local name=$1; shift
    rm -rf "$work/$name-src" "$work/$name-build"
    cp -r "$here/$name" "$work/$name-src"
    quiet "$work/$name-configure.log" cmake -S "$work/$name-src" -B "$work/$name-build" "$@"
    quiet "$work/$name-build.log" cmake --build "$work/$name-build" -j"$jobs"
}

build_consumer find_package -DCMAKE_PREFIX_PATH="$prefix"
version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/ombrix-httpd.pc")
serve_and_fetch find_package "$work/find_package-build/consumer" "found with find_package, version $version" \
    "$here/find_package/site/index.html"

PKG_CONFIG_PATH="$prefix/lib/pkgconfig" build_consumer pkg_config
serve_and_fetch pkg_config "$work/pkg_config-build/consumer" "found with pkg-config, from C"

build_consumer subdirectory -DOMBRIX_SOURCE="$root"
serve_and_fetch subdirectory "$work/subdirectory-build/consumer" "built with add_subdirectory beside the parent's platform"
echo "=== consumers: all passed"
