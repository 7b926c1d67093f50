#!/usr/bin/env bash
# The driver tests (serial layer, session, reply queue) under ThreadSanitizer:
# a data race between the reader thread and its callers fails the run even
# when every assertion passes. Builds into $BUILD_DIR/tsan (default
# build/tsan) with the tests only, then runs test_driver.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}/tsan"
jobs="${TSAN_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$jobs" --target test_driver
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$build/test_driver" --gtest_brief=1
