#!/usr/bin/env bash
# Builds the demo and runs it; arguments go to the program (e.g. --port 8080).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHTTPD_TESTS=OFF >/dev/null
cmake --build build --target httpd_demo -j"$(nproc)" >/dev/null
exec ./build/httpd_demo "$@"
