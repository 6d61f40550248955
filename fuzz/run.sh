#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz and
# runs each for the given seconds on a scratch copy of its committed corpus.
# Prints executions, coverage and the outcome per target; exits non-zero when
# any target found a crash (the reproducer is kept in the scratch directory).
#
#   fuzz/run.sh [seconds-per-target]
#
# The default is 60 s with 8 cores or more and 7.5 s per core below that (15 s
# on 2), so that a machine with few cores finishes the test command in time.
set -u

cores=$(nproc)
SECONDS_PER_TARGET="${1:-$((cores >= 8 ? 60 : 60 * cores / 8))}"
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
BUILD="$ROOT/build-fuzz"
WORK="$BUILD/work"
TARGETS=(fuzz_request fuzz_ramdrive_ops fuzz_ramdrive_mount fuzz_servlet_text fuzz_chunked fuzz_multipart fuzz_validators)

# ------------------------------------------------------------ toolchain ----
need_install=0
command -v clang++ >/dev/null 2>&1 || need_install=1
if [ "$need_install" = 0 ]; then
    # The fuzzer runtime comes with libclang-rt-<version>-dev.
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' \
        > /tmp/fuzz_probe_$$.cpp
    clang++ -fsanitize=fuzzer,address,undefined /tmp/fuzz_probe_$$.cpp -o /tmp/fuzz_probe_$$ \
        >/dev/null 2>&1 || need_install=1
    rm -f /tmp/fuzz_probe_$$ /tmp/fuzz_probe_$$.cpp
fi
if [ "$need_install" = 1 ]; then
    echo "== installing clang and libclang-rt-14-dev"
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq || exit 1
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-14-dev || exit 1
fi
command -v cmake >/dev/null 2>&1 || { echo "cmake is missing"; exit 1; }

# ---------------------------------------------------------------- build ----
echo "== building the fuzz targets in $BUILD"
mkdir -p "$BUILD"
cmake -S "$HERE" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >"$BUILD/cmake.log" 2>&1 \
    || { cat "$BUILD/cmake.log"; exit 1; }
cmake --build "$BUILD" -j"$cores" --target "${TARGETS[@]}" >"$BUILD/build.log" 2>&1 \
    || { grep -E "error|Error" -A5 "$BUILD/build.log" | head -60; exit 1; }

# ------------------------------------------------------------------ run ----
failed=0
summary=()
for t in "${TARGETS[@]}"; do
    dir="$WORK/$t"
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    [ -d "$HERE/corpus/$t" ] && cp -r "$HERE/corpus/$t/." "$dir/corpus/"
    log="$dir/log.txt"
    echo "== $t: ${SECONDS_PER_TARGET}s"
    (cd "$dir" && ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" \
        "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$log" 2>&1)
    rc=$?
    execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1)
    cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    crash=$(ls "$dir/artifacts" 2>/dev/null | head -1)
    if [ "$rc" != 0 ] || [ -n "$crash" ]; then
        failed=1
        outcome="CRASH (exit $rc) ${crash:+$dir/artifacts/$crash}"
        echo "---- $t log (end) ----"
        grep -E "ERROR|INVARIANT|SUMMARY|#[0-9]+ 0x" "$log" | head -40
    else
        outcome="no crash"
    fi
    line=$(printf '%-20s execs: %-9s cov: %-6s ft: %-6s %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$outcome")
    summary+=("$line")
    echo "$line"
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
