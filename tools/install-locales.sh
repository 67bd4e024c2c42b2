#!/usr/bin/env bash
# Generates the locales given as arguments (such as de_DE.UTF-8) that are not there yet.
set -euo pipefail

run=()
[[ $(id -u) -eq 0 ]] || run=(sudo)
have=$(locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | sed 's/utf-8/utf8/')
for name in "$@"; do
    key=$(echo "$name" | tr '[:upper:]' '[:lower:]' | sed 's/utf-8/utf8/')
    grep -qx "$key" <<<"$have" && continue
    echo "Generating locale $name"
    "${run[@]}" localedef -i "${name%%.*}" -f "${name#*.}" "$name"
done
