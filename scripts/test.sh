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
# The driver and desktop tests once more under ThreadSanitizer (about two
# minutes to build): a race in the driver's threads, or one with both sides
# in our code in the desktop tests, fails the run. TAMSO_SKIP_TSAN=1
# skips it; so does a system on which ThreadSanitizer cannot run at all.
if [ "${TAMSO_SKIP_TSAN:-0}" != 1 ]; then
  probe="$(mktemp -d)"
  echo 'int main() { return 0; }' >"$probe/p.cpp"
  if c++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" 2>/dev/null && "$probe/p" 2>/dev/null; then
    JOBS="$(nproc)" bash "$here/scripts/tsan.sh" >"$build/tsan.log" 2>&1 || { tail -n 60 "$build/tsan.log"; rm -rf "$probe"; exit 1; }
    sed -n '/^reports with/,$p' "$build/tsan.log"
  else
    echo "ThreadSanitizer cannot run here: the race check is skipped"
  fi
  rm -rf "$probe"
fi
# The remote endpoint against real peers: the official MCP client and the
# conformance suite, from tests/remote/node's lock file (npm's cache serves
# it offline once filled). Without node, or when npm cannot fetch, it says so.
node_dir="$here/tests/remote/node"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the MCP client and conformance checks are skipped"
elif (cd "$node_dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >"$build/npm-ci.log" 2>&1); then
  "$build/test_remote" --gtest_filter='NodePeer.*'
  # The same client against the real window (offscreen) and the simulated instrument.
  "$build/test_gui" --gtest_filter='WindowNodePeer.*'
else
  tail -n 20 "$build/npm-ci.log"
  echo "npm ci failed (no registry and no cache?): the MCP client and conformance checks are skipped"
fi
