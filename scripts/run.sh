#!/usr/bin/env bash
# Builds the program and starts it; arguments are passed on ("cli ..." runs the command line).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${BUILD_DIR:-$here/build}"
exec "$build/TamsoIVVantor" "$@"
