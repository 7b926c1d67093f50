#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $BUILD_DIR):
# everything, or only $BUILD_TARGET where it is set.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# The test command installs them itself before it builds: once is enough.
if [ "${TAMSO_DEPS_INSTALLED:-0}" != 1 ]; then
  bash "$here/scripts/install-deps.sh"
fi
build="${BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
