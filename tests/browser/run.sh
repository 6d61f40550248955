#!/usr/bin/env bash
# Runs the end-to-end browser test against the demo binary given as $1,
# installing Chromium (Debian package) and playwright-core (npm) when missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
demo="${1:?usage: run.sh path/to/httpd_demo}"
demo="$(cd "$(dirname "$demo")" && pwd)/$(basename "$demo")"

. "$here/setup.sh"

exec node "$here/e2e.mjs" "$demo"
