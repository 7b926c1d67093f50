#!/usr/bin/env bash
# The real window, on a virtual X display: starts the built program with a
# temporary home, waits until its window is mapped, saves a PNG of the screen
# in the build folder and checks that it is not blank, then ends the program
# with SIGTERM and checks its exit status 0, the build banner and the
# "Session log: " line of the close handler.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"

if [ "${1:-}" != "--inside" ]; then
    exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --inside
fi

fail() {
    echo "window check: $*" >&2
    exit 1
}

# The ImageMagick converter, not anything else that took its name.
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin="$(command -v convert)"

work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A copy of the program marked as the packaged one keeps its logs and data
# in the temporary folder; the home is temporary too.
mkdir -p "$work/home" "$work/app"
cp "$build/TamsoIVVantor" "$work/app/TamsoIVVantor"
touch "$work/app/.tamso_packaged"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/home"
unset QT_QPA_PLATFORM

"$work/app/TamsoIVVantor" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!

mapped=""
for _ in $(seq 1 600); do
    if xwininfo -name "Tamso I-V Vantor" 2>/dev/null | grep -q "Map State: IsViewable"; then
        mapped=1
        break
    fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended before its window was mapped: $(cat "$work/err.txt")"
    sleep 0.1
done
[ -n "$mapped" ] || fail "the window was not mapped within 60 s"

# The first paint follows the mapping: take the screen until it shows more
# than a blank.
png="$build/window-check.png"
colours=0
for _ in $(seq 1 100); do
    xwd -root -silent | "$convert_bin" xwd:- "png:$png"
    colours="$("$convert_bin" "$png" -format "%k" info:)"
    [ "$colours" -gt 16 ] && break
    sleep 0.1
done
[ "$colours" -gt 16 ] || fail "the screen stayed blank ($colours colours in $png)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(cat "$work/err.txt")"
grep -q "^Tamso I-V Vantor — build " "$work/out.txt" || fail "no build banner: $(cat "$work/out.txt")"
grep -q "^Session log: " "$work/out.txt" || fail "no session log line: $(cat "$work/out.txt")"
echo "window check: mapped, drawn ($colours colours, $png), closed by SIGTERM with status 0"
