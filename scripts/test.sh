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
# A short fuzzing pass over the file readers that take outside input.
if [ -f "$here/scripts/fuzz.sh" ]; then
  bash "$here/scripts/fuzz.sh"
fi
# The driver tests once more under ThreadSanitizer (a couple of minutes):
# races between the reader thread and its callers. TAMSO_SKIP_TSAN=1 skips.
if [ "${TAMSO_SKIP_TSAN:-0}" != "1" ]; then
  bash "$here/scripts/tsan.sh"
fi
