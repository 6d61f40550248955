#!/usr/bin/env bash
# The layout check of the C and C++ sources against .clang-format, run by
# ./run_tests.sh: it fails for every tracked source that clang-format would
# change.  Hand-aligned tables stand between // clang-format off and on.
# Installs clang-format (Debian's, version 14) when it is missing.
#
#   tools/check_format.sh              check, print a diff of each failure
#   tools/check_format.sh --fix [FILE...]
#                                      reformat the given files, or every
#                                      tracked source, in place
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format-14 >/dev/null 2>&1 && ! command -v clang-format >/dev/null 2>&1; then
    echo "== installing clang-format"
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-format >/dev/null
fi
# Versions differ in their layout; the file is tuned to 14, so 14 is
# preferred where several are installed.
cf=$(command -v clang-format-14 || command -v clang-format)
version=$("$cf" --version | sed -n 's/.*version \([0-9]*\).*/\1/p')

# Every tracked C and C++ source (the fuzz corpora are inputs, not sources).
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' | grep -v '^fuzz/corpus/')

if [ "${1:-}" = "--fix" ]; then
    shift
    if [ $# -gt 0 ]; then files=("$@"); else files=("${sources[@]}"); fi
    "$cf" -i --style=file "${files[@]}"
    echo "reformatted ${#files[@]} files with clang-format $version"
    exit 0
fi

failed=()
for f in "${sources[@]}"; do
    [ -f "$f" ] || continue # deleted in the work tree, not yet in the index
    "$cf" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || failed+=("$f")
done

echo "clang-format $version: all ${#sources[@]} sources checked"
if [ ${#failed[@]} -gt 0 ]; then
    for f in "${failed[@]}"; do
        echo "---- $f: clang-format would change it"
        "$cf" --style=file "$f" | diff -u "$f" - | head -40 || true
    done
    echo "FAILED: ${#failed[@]} files differ from .clang-format: ${failed[*]}"
    echo "(tools/check_format.sh --fix FILE... reformats them)"
    exit 1
fi
echo "format check passed"
