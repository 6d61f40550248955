#!/usr/bin/env bash
# Fails when a library holds a mutable object (one in a .data, .bss or
# thread-local section, global or file-local, a function's static variable
# or its guard included) other than the state structures named, so that all
# of its state stays in those structures and one reset can reach all of it.
# Constant tables (.rodata, .data.rel.ro) do not count.
#
#   check_state.sh LIBRARY STRUCTURE...   prints the strays; exit 1 if any
set -uo pipefail
lib=$1
shift
# Made by the compiler for every C++ object with exceptions.
toolchain='^DW\.ref\.__gxx_personality_v0$'
strays=0
allowed=" $* "
while IFS='|' read -r name section; do
    name=${name// /}
    section=${section// /}
    [[ $name =~ $toolchain ]] && continue
    [[ $allowed == *" $name "* ]] && continue
    echo "$(basename "$lib"): mutable object outside the state structures ($section): $(printf '%s\n' "$name" | c++filt)"
    strays=$((strays + 1))
done < <(nm -f sysv "$lib" 2>/dev/null |
    awk -F'|' 'NF >= 7 && $4 ~ /OBJECT|TLS/ && $7 ~ /^ *\.(data|bss|tdata|tbss)/ && $7 !~ /\.data\.rel\.ro/ {print $1 "|" $7}')
if [ $strays -gt 0 ]; then
    echo "check_state: $strays mutable object(s) outside the state structures"
    exit 1
fi
echo "check_state: the mutable objects of $(basename "$lib") are its state structures ($*)"
