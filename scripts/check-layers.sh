#!/usr/bin/env bash
# Checks that the units under app/ keep to their layers. The layers, in the
# order they may use one another (a unit uses only its own layer and those
# before it):
#   core driver framework engines pulse cli remote update gui
# gui/ is the only layer that may include a Qt header. update/ sits beside
# cli/ and remote/ and uses no more than core/, driver/ and framework/
# (`narrower` below). main.cpp (start-up) may use every layer.
# Inside gui/, every unit sits in one of its folders, which are layers of
# their own in the same way, in this order:
#   base panels tabs remote update window
# (a unit under gui/X/ includes only gui/X/ and the gui folders before X,
# besides the layers before gui); update/ sits beside remote/ and uses only
# base/ and panels/.
# Prints each offending include as "file:line: reason" and exits 1 when there
# is one; the folder to check is the first argument (default: this repo's app/).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-$here/app}"

layers=(core driver framework engines pulse cli remote update gui)
# Layers that use fewer layers than their rank allows: the ones they may use.
declare -A narrower=([update]="core driver framework update")
gui_layers=(base panels tabs remote update window)
declare -A gui_narrower=([update]="base panels update")

# The rank of $1 in the list that follows it; -1 when it is not in it.
rank_in() {
    local name="$1" i=0 layer
    shift
    for layer in "$@"; do
        if [ "$layer" = "$name" ]; then echo "$i"; return; fi
        i=$((i + 1))
    done
    echo -1
}
rank_of() { rank_in "$1" "${layers[@]}"; }
gui_rank_of() { rank_in "$1" "${gui_layers[@]}"; }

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
    own_sub=""
    if [ "$own" = gui ]; then
        case "$rel" in
            gui/*/*) own_sub="${rel#gui/}"; own_sub="${own_sub%%/*}" ;;
            *) own_sub="" ;;
        esac
        own_sub_rank=$(gui_rank_of "$own_sub")
        if [ -z "$own_sub" ] || [ "$own_sub_rank" -lt 0 ]; then
            fail "app/$rel: not in a gui folder (${gui_layers[*]})"
            continue
        fi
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
        elif [ "$dep" = gui ]; then
            # Within gui/ (only gui/ itself reaches here): its folders' order.
            case "$target" in
                gui/*/*) dep_sub="${target#gui/}"; dep_sub="${dep_sub%%/*}" ;;
                *) fail "app/$rel:$lineno: includes \"$target\" without its gui folder"; continue ;;
            esac
            dep_sub_rank=$(gui_rank_of "$dep_sub")
            if [ "$dep_sub_rank" -lt 0 ]; then
                fail "app/$rel:$lineno: includes \"$target\" from 'gui/$dep_sub', which is not a gui folder"
            elif [ "$dep_sub_rank" -gt "$own_sub_rank" ]; then
                fail "app/$rel:$lineno: includes \"$target\": gui/$own_sub may not use gui/$dep_sub, which comes after it"
            elif [ -n "${gui_narrower[$own_sub]:-}" ] && [[ " ${gui_narrower[$own_sub]} " != *" $dep_sub "* ]]; then
                fail "app/$rel:$lineno: includes \"$target\": gui/$own_sub uses only ${gui_narrower[$own_sub]}"
            fi
        fi
    done <"$file"
done < <(find "$app" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
    echo "layer check: $failures include(s) break the layering" >&2
    exit 1
fi
echo "layer check: every include under app/ keeps to its layer"
