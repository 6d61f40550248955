#!/usr/bin/env bash
# Fails when a library exports a symbol without one of the project's
# prefixes (httpd_, fs_, net_, plat_, ombrix_, or the namespace ombrix::),
# so that a program linking the libraries can name its own globals freely.
# Looks at every defined global and weak symbol, C++ names demangled (a
# vtable, typeinfo or guard variable counts by the name it belongs to).
#
#   check_symbols.sh LIBRARY...     prints the stray symbols; exit 1 if any
set -uo pipefail
prefix='^(httpd_|fs_|net_|plat_|ombrix_|ombrix::)'
# Symbols the compiler makes for every C++ object with exceptions.
toolchain='^(DW\.ref\.__gxx_personality_v0)$'
strays=0
for lib in "$@"; do
    while read -r raw type; do
        name=$(printf '%s\n' "$raw" | c++filt)
        base=${name#vtable for }
        base=${base#typeinfo for }
        base=${base#typeinfo name for }
        base=${base#guard variable for }
        if [[ $raw =~ $prefix || $base =~ $prefix || $raw =~ $toolchain ]]; then
            continue
        fi
        echo "$(basename "$lib"): stray symbol ($type) $name"
        strays=$((strays + 1))
    done < <(nm -g --defined-only --format=posix "$lib" 2>/dev/null | awk 'NF >= 2 && $1 !~ /:$/ {print $1, $2}' | sort -u)
done
if [ $strays -gt 0 ]; then
    echo "check_symbols: $strays stray symbol(s)"
    exit 1
fi
echo "check_symbols: every exported symbol of $# libraries carries a prefix"
