#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# Each step's time, so that a slow step shows in the log.
step_from=$SECONDS
step_done() {
  echo "test.sh: $1 took $((SECONDS - step_from)) s"
  step_from=$SECONDS
}
# The layering of app/ first: a unit that reaches into a later layer fails here.
bash "$here/scripts/check-layers.sh"
bash "$here/scripts/install-deps.sh"
# build.sh below need not install them again.
export TAMSO_DEPS_INSTALLED=1
step_done "installing the packages"
build="${BUILD_DIR:-$here/build}"
mkdir -p "$build"
export QT_QPA_PLATFORM=offscreen
# The driver, remote and desktop tests run once more under ThreadSanitizer
# (scripts/tsan.sh, in build-tsan/): a race in the driver's threads, or one
# with both sides in our code in the desktop tests, fails the run.
# TAMSO_SKIP_TSAN=1 skips it; so does a system on which ThreadSanitizer
# cannot run at all. Its build goes on beside the main build and tests at
# the idle priority (SCHED_IDLE, or nice 19 where chrt cannot set it): it
# takes only the cores the main build leaves idle (while it links) and those
# the later steps leave idle (they mostly wait on the simulated instrument),
# so that it never slows the steps that come before its tests. Its tests run
# once the floods are done.
tsan=0
if [ "${TAMSO_SKIP_TSAN:-0}" != 1 ]; then
  probe="$(mktemp -d)"
  echo 'int main() { return 0; }' >"$probe/p.cpp"
  if c++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" 2>/dev/null && "$probe/p" 2>/dev/null; then
    tsan=1
  else
    echo "ThreadSanitizer cannot run here: the race check is skipped"
  fi
  rm -rf "$probe"
fi
# A short fuzzing pass over the file readers that take outside input: its
# targets build beside the main tests too, and run after them.
fuzz=0
[ -f "$here/scripts/fuzz.sh" ] && fuzz=1
tsan_build_pid=""
fuzz_build_pid=""
rest_build_pid=""
stop_side_builds() {
  local pid
  for pid in "$tsan_build_pid" "$fuzz_build_pid" "$rest_build_pid"; do
    if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; fi
  done
}
trap stop_side_builds EXIT
# Waits for the side build whose pid is in the variable named $1; when it
# failed, shows the last $3 lines of its log $2 and ends the run with $4.
wait_side_build() {
  local -n pid_of="$1"
  local status=0
  wait "$pid_of" || status=$?
  pid_of=""
  if [ "$status" -ne 0 ]; then
    tail -n "$3" "$2"
    echo "$4" >&2
    exit 1
  fi
}
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
set -m
if [ "$tsan" = 1 ]; then
  TSAN_STEP=build JOBS="$(nproc)" "${idle[@]}" bash "$here/scripts/tsan.sh" >"$build/tsan-build.log" 2>&1 &
  tsan_build_pid=$!
fi
if [ "$fuzz" = 1 ]; then
  FUZZ_STEP=build BUILD_DIR="$build" nice -n 10 bash "$here/scripts/fuzz.sh" >"$build/fuzz-build.log" 2>&1 &
  fuzz_build_pid=$!
fi
set +m
# The tests and the program first. The rest (the benchmarks, which nothing
# here runs) builds beside the race check's tests, which leave most cores
# idle: before then, any core it took would be one the race check's build
# lacks, and the race check's tests wait for that build. Without the race
# check it builds beside the tests.
BUILD_TARGET=tamso_tests bash "$here/scripts/build.sh"
step_done "the build"
start_rest_build() {
  set -m
  nice -n 19 cmake --build "$build" -j "$(nproc)" >"$build/rest-build.log" 2>&1 &
  rest_build_pid=$!
  set +m
}
[ "$tsan" = 1 ] || start_rest_build
# Six tests a core: nearly every test spends most of its time waiting on
# the simulated instrument's timing or on a child process, not computing
# (the whole pass keeps about 3 cores busy, in about 1.5 GB).
# The floods through the real window are left for a quieter pass of their
# own below: they measure who the endpoint keeps while connections pour in,
# which a machine running forty other tests beside them does not show.
ctest --test-dir "$build" --output-on-failure -j "$((6 * $(nproc)))" --timeout 300 -E 'FloodWindow'
# The race check cuts its batches by these lengths, and the floods' own
# ctest pass below rewrites the record with no length for any test it did
# not run: the race check reads the copy taken here.
cp "$build/Testing/Temporary/CTestCostData.txt" "$build/main-run-costs.txt"
step_done "the tests"
# The real window on a virtual display: mapped, drawn, closed by SIGTERM.
BUILD_DIR="$build" bash "$here/scripts/window-check.sh"
if [ "$fuzz" = 1 ]; then
  wait_side_build fuzz_build_pid "$build/fuzz-build.log" 40 "fuzz: the fuzz targets did not build"
  FUZZ_STEP=run BUILD_DIR="$build" bash "$here/scripts/fuzz.sh"
fi
step_done "the real window and the fuzzing pass"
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
step_done "the MCP client and conformance checks"
# The floods through the real window, a few rows at a time, each flood a test
# of its own, with the official client's sessions started during each where
# the Node packages are installed (skipped, and said, where they are not).
# Beside them only the race check's build goes on, at the idle priority,
# which yields the processor whenever a flood's threads want it: the floods
# passed there as in a pass alone, where forty tests at their own priority
# crowd them out.
ctest --test-dir "$build" -R 'FloodWindow' -j 3 --timeout 300 --output-on-failure
step_done "the floods through the real window"
if [ "$tsan" = 1 ]; then
  wait_side_build tsan_build_pid "$build/tsan-build.log" 60 "tsan: the ThreadSanitizer build failed"
  step_done "the rest of the race check's build"
  start_rest_build
  TSAN_STEP=run TSAN_COSTS="$build/main-run-costs.txt" JOBS="$(nproc)" bash "$here/scripts/tsan.sh" >"$build/tsan.log" 2>&1 || {
    # The failed batches' output and every report of ours, without the
    # long list of reports inside uninstrumented code.
    sed '/^reports with a side inside uninstrumented/,/^reports whose stacks/{/^reports/!d}' "$build/tsan.log"
    exit 1
  }
  grep "^run-batches" "$build/tsan.log" || true
  sed -n '/^reports with/,$p' "$build/tsan.log"
  step_done "the race check's tests"
fi
wait_side_build rest_build_pid "$build/rest-build.log" 40 "build: the benchmarks did not build"
step_done "the rest of the build (the benchmarks)"
