#!/usr/bin/env bash
# Builds the demo and runs it; arguments go to the program (e.g. --port 8080).
# The demo alone and the libraries it links are built, in build-demo/ (no
# tests, no examples, so no GoogleTest needed); the build shows its progress
# on standard error, and standard output carries the demo's console alone.
set -euo pipefail
cd "$(dirname "$0")"
echo "run_demo.sh: configuring build-demo/ (the demo only, without the tests)" >&2
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DHTTPD_TESTS=OFF -DHTTPD_EXAMPLES=OFF >/dev/null
echo "run_demo.sh: building httpd_demo" >&2
cmake --build build-demo --target httpd_demo -j"$(nproc)" >&2
exec ./build-demo/httpd_demo "$@"
