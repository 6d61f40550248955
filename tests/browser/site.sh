#!/usr/bin/env bash
# Serves the test site (tests/site, plus a font and a 3 MB file made here)
# both ways, from an image packed by ombrix-mkimage (--image) and packed by
# the demo at start (--www), and checks each: every file fetched by curl
# byte for byte with its content type, wget's recursive mirror identical to
# the site, and the page in headless Chromium (site.mjs).
# Usage: site.sh path/to/httpd_demo path/to/ombrix-mkimage
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
demo="$(abs "${1:?usage: site.sh path/to/httpd_demo path/to/ombrix-mkimage}")"
mkimage="$(abs "${2:?usage: site.sh path/to/httpd_demo path/to/ombrix-mkimage}")"

. "$here/setup.sh"
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
need=()
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v wget >/dev/null 2>&1 || need+=(wget)
[ -f "$font" ] || need+=(fonts-dejavu-core)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work="$(mktemp -d)"
. "$here/demo_proc.sh"
trap demo_cleanup EXIT

# The site: the committed files, the font and a large file of varied bytes.
cp -r "$repo/tests/site" "$work/site"
mkdir -p "$work/site/fonts" "$work/site/media"
cp "$font" "$work/site/fonts/mono.ttf"
python3 - "$work/site/media/big.bin" <<'EOF'
import sys
n, x, out = 3 * 1024 * 1024 + 321, 12345, bytearray()
for _ in range(n):
    x = (x * 1103515245 + 12345) & 0x7fffffff
    out.append(x >> 16 & 0xff)
open(sys.argv[1], 'wb').write(out)
EOF
"$mkimage" -o "$work/site.img" "$work/site"

type_of() { # the content type the server must send for a file name
    case "$1" in
    *.html) echo "text/html" ;;
    *.css) echo "text/css" ;;
    *.js | *.mjs) echo "text/javascript" ;;
    *.svg) echo "image/svg+xml" ;;
    *.png) echo "image/png" ;;
    *.json) echo "application/json" ;;
    *.ttf) echo "font/ttf" ;;
    *.txt) echo "text/plain" ;;
    *) echo "application/octet-stream" ;;
    esac
}

# Starts the demo with the given site option; sets base.
start_demo() {
    base=""
    demo_start demo "$@" || return 1
    base=${demo_base[demo]}
}

stop_demo() { demo_stop demo; }

check_site() { # mode, what the start line must say
    local mode=$1 line=$2
    grep -qF "$line" "$work/demo.console" || fail "$mode: no start line '$line'"
    # Every file by its own path, and the index pages by their folders.
    (cd "$work/site" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
    local n=0
    while read -r f; do
        n=$((n + 1))
        local got type
        type="$(curl -sS --max-time 20 -o "$work/got" -w '%{http_code} %{content_type}' "$base/$f")"
        [ "$type" = "200 $(type_of "$f")" ] || fail "$mode: $f answered '$type'"
        cmp -s "$work/got" "$work/site/$f" || fail "$mode: $f differs"
    done <"$work/files"
    for dir in "" "docs/"; do
        curl -sS --max-time 20 -o "$work/got" "$base/$dir"
        cmp -s "$work/got" "$work/site/${dir}index.html" || fail "$mode: /$dir is not ${dir}index.html"
    done
    type="$(curl -sS --max-time 20 -o "$work/got" -w '%{content_type}' "$base/api/status")"
    [ "$type" = "application/json; charset=utf-8" ] || fail "$mode: api/status typed '$type'"
    grep -q 'Grüße, 世界' "$work/got" || fail "$mode: api/status lost its UTF-8 text"
    echo "ok   $mode: $n files by curl, byte for byte with their types"

    # wget follows the links of the pages (and the style sheet's font).
    rm -rf "$work/mirror"
    wget -q -r -np -nH --tries=1 --timeout=20 -P "$work/mirror" "$base/" || fail "$mode: wget failed"
    (cd "$work/mirror" && find . -type f | sed 's|^\./||' | grep -v '^api/' | sort) >"$work/mirrored"
    diff -u "$work/files" "$work/mirrored" >/dev/null || fail "$mode: the mirror holds other files: $(diff "$work/files" "$work/mirrored" | tr '\n' ' ')"
    while read -r f; do
        cmp -s "$work/mirror/$f" "$work/site/$f" || fail "$mode: mirrored $f differs"
    done <"$work/mirrored"
    echo "ok   $mode: wget mirrored $(wc -l <"$work/mirrored") files, identical"

    node "$here/site.mjs" "$base" "$work/site" || fail "$mode: browser"
}

start_demo --image "$work/site.img" || fail "image: the demo did not start"
if [ -n "$base" ]; then
    check_site image "Mounting the site image $work/site.img... ok: 12 files and 4 folders ($(du -cb $(find "$work/site" -type f) | tail -1 | cut -f1) bytes) under www/."
    stop_demo
fi
start_demo --www "$work/site" || fail "www: the demo did not start"
if [ -n "$base" ]; then
    check_site www "Mounting the site packed from $work/site... ok: 12 files and 4 folders"
    stop_demo
fi

if [ "$failed" -ne 0 ]; then
    echo "site: $failed checks failed"
    exit 1
fi
echo "site: all checks passed"
