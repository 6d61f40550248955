#!/usr/bin/env bash
# Revisits in headless Chromium, watched over the DevTools protocol
# (cache.mjs): the repository's test site and a real documentation tree
# (Debian's python-requests-doc, installed when missing, its links into the
# shared JavaScript folders followed by the packer), each packed twice, plain
# and with --gzip, and served by two demos at once.  The second visit and a
# reload move no body bytes of a file; with --gzip the first visit moves
# fewer bytes and every page renders the same.
# Usage: cache.sh path/to/httpd_demo path/to/ombrix-mkimage
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
demo="$(abs "${1:?usage: cache.sh path/to/httpd_demo path/to/ombrix-mkimage}")"
mkimage="$(abs "${2:?usage: cache.sh path/to/httpd_demo path/to/ombrix-mkimage}")"

. "$here/setup.sh"
docs=/usr/share/doc/python-requests-doc/html
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
need=()
[ -f "$docs/index.html" ] || need+=(python-requests-doc)
[ -f "$font" ] || need+=(fonts-dejavu-core)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work="$(mktemp -d)"
. "$here/demo_proc.sh"
trap demo_cleanup EXIT


# check NAME DIR [cache.mjs options and pages]...
check() {
    local name=$1 dir=$2
    shift 2
    "$mkimage" -o "$work/$name.img" "$dir" >/dev/null || { fail "$name: packing"; return; }
    "$mkimage" --gzip -o "$work/$name-gz.img" "$dir" | grep -- '--gzip' || { fail "$name: packing with --gzip"; return; }
    if demo_start plain --image "$work/$name.img" && demo_start gzip --image "$work/$name-gz.img"; then
        node "$here/cache.mjs" "$name" "${demo_base[plain]}" "${demo_base[gzip]}" "$@" ||
            fail "$name: browser"
    else
        fail "$name: a demo did not start"
    fi
    demo_stop plain
    demo_stop gzip
}

cp -r "$repo/tests/site" "$work/site"
mkdir -p "$work/site/fonts"
cp "$font" "$work/site/fonts/mono.ttf"
check test-site "$work/site" --skip /api/ / /docs/
check requests-doc "$docs" /index.html /user/quickstart.html /user/advanced.html /api.html /community/faq.html

if [ "$failed" -ne 0 ]; then
    echo "cache: $failed checks failed"
    exit 1
fi
echo "cache: all checks passed"
