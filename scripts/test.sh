#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# The layering of app/ first: a unit that reaches into a later layer fails here.
bash "$here/scripts/check-layers.sh"
bash "$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
# The real window on a virtual display: mapped, drawn, closed by SIGTERM.
BUILD_DIR="$build" bash "$here/scripts/window-check.sh"
# A short fuzzing pass over the file readers that take outside input.
if [ -f "$here/scripts/fuzz.sh" ]; then
  bash "$here/scripts/fuzz.sh"
fi
