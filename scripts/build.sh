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
# -g1: line tables (and the inlined calls) without the description of types
# and variables, which costs the libraries a third of their build: a
# debugger's backtrace still names each frame's file and line, and nothing
# the program or its tests do reads more (the crash log names its frames by
# symbol and library offset).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
