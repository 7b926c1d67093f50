#!/usr/bin/env bash
# Checks that the units under app/ keep to their layers. The layers, in the
# order they may use one another (a unit uses only its own layer and those
# before it):
#   core driver framework engines pulse cli remote update gui
# gui/ and everything below it (gui/tabs/) is one layer, and the only one
# that may include a Qt header. update/ sits beside cli/ and remote/ and uses
# no more than core/, driver/ and framework/ (`narrower` below). main.cpp
# (start-up) may use every layer.
# Prints each offending include as "file:line: reason" and exits 1 when there
# is one; the folder to check is the first argument (default: this repo's app/).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-$here/app}"

layers=(core driver framework engines pulse cli remote update gui)
# Layers that use fewer layers than their rank allows: the ones they may use.
declare -A narrower=([update]="core driver framework update")

rank_of() {
    local i
    for i in "${!layers[@]}"; do
        if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
    done
    echo -1
}

failures=0
fail() {
    echo "$1" >&2
    failures=$((failures + 1))
}

while IFS= read -r -d '' file; do
    rel="${file#"$app"/}"
    case "$rel" in
        */*) own="${rel%%/*}" ;;
        *) continue ;;  # main.cpp: start-up only
    esac
    own_rank=$(rank_of "$own")
    if [ "$own_rank" -lt 0 ]; then
        fail "app/$rel: the folder '$own' is not a layer (${layers[*]})"
        continue
    fi
    lineno=0
    while IFS= read -r line; do
        lineno=$((lineno + 1))
        [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\<\"])([^\>\"]+)[\>\"] ]] || continue
        kind="${BASH_REMATCH[1]}"
        target="${BASH_REMATCH[2]}"
        if [ "$kind" = "<" ]; then
            if [ "$own" != gui ] && [[ "$target" =~ ^(Q[A-Za-z]*|Qt[A-Za-z]*/.*|qcustomplot\.h)$ ]]; then
                fail "app/$rel:$lineno: includes the Qt header <$target> outside app/gui/"
            fi
            continue
        fi
        case "$target" in
            */*) dep="${target%%/*}" ;;
            *) fail "app/$rel:$lineno: includes \"$target\" without its layer folder"; continue ;;
        esac
        dep_rank=$(rank_of "$dep")
        if [ "$dep_rank" -lt 0 ]; then
            fail "app/$rel:$lineno: includes \"$target\" from '$dep', which is not a layer"
        elif [ "$dep_rank" -gt "$own_rank" ]; then
            fail "app/$rel:$lineno: includes \"$target\": the $own layer may not use the $dep layer, which comes after it"
        elif [ -n "${narrower[$own]:-}" ] && [[ " ${narrower[$own]} " != *" $dep "* ]]; then
            fail "app/$rel:$lineno: includes \"$target\": the $own layer uses only ${narrower[$own]}"
        fi
    done <"$file"
done < <(find "$app" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
    echo "layer check: $failures include(s) break the layering" >&2
    exit 1
fi
echo "layer check: every include under app/ keeps to its layer"
