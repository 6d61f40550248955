#!/usr/bin/env bash
# Runs the end-to-end browser test against the demo binary given as $1,
# installing Chromium (Debian package) and playwright-core (npm) when missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
demo="${1:?usage: run.sh path/to/httpd_demo}"
demo="$(cd "$(dirname "$demo")" && pwd)/$(basename "$demo")"

if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: chromium is missing and installing it needs root" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
fi

if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
    # The browser is the system's Chromium; nothing else is downloaded.
    (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

exec node "$here/e2e.mjs" "$demo"
