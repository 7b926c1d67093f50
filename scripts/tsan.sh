#!/usr/bin/env bash
# Builds the driver, remote endpoint and desktop tests with ThreadSanitizer (in build-tsan/,
# or $TSAN_BUILD_DIR) and runs them. The driver tests (serial layer, session,
# reply queue) involve no Qt: any race between the reader thread and its
# callers fails the run at once. The desktop tests' reports are sorted: a report
# whose every frame of both accesses lies in our own code (app/, tests/)
# is a race of ours and fails the run; a report with a side only inside Qt
# or the C++ library, on memory Qt allocated to carry a queued signal's
# arguments, or between Qt's copy of such an argument and its destruction
# after delivery, is listed as one inside uninstrumented code (Qt is not built
# with ThreadSanitizer, so its locks and atomics are invisible to it); a
# report whose stacks did not restore cannot be shown not to be ours and
# fails the run too.
# Extra arguments go to the desktop test program (e.g. --gtest_filter=Worker*).
# TSAN_STEP=build only builds, TSAN_STEP=run only runs what was built (the
# test command builds while the main tests run); by default it does both.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$here/build-tsan}"
jobs="${JOBS:-8}"
step="${TSAN_STEP:-all}"
if [ "$step" != run ]; then
  # -O1, as ThreadSanitizer's own guide suggests: the build takes about two
  # thirds of the time that -O2 does. -g1 (line tables and the inlined
  # calls, no description of types and variables): the reports name every
  # frame, inlined ones included, with its file and line just as under -g,
  # which is all the sorting below reads, and the build takes about a third
  # less CPU, mostly in the test units.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  # The program too: the desktop tests start it from the build folder.
  cmake --build "$build" -j "$jobs" --target test_driver test_remote test_gui TamsoIVVantor
fi
[ "$step" != build ] || exit 0
# The three test programs' tests run in batches on $workers workers, from
# one queue, the longest first (scripts/run-batches.py): the times the main
# build's tests took ($TSAN_COSTS, ctest's record of them) tell which are
# long. A test or batch that fails has its output shown. Three workers a
# core: the tests mostly wait on the simulated instrument's timing, and the
# machine stays mostly idle even so (about 5 of 15 cores, in about 6 GB).
workers="${TSAN_WORKERS:-$((3 * jobs))}"
costs="${TSAN_COSTS:-$here/build/Testing/Temporary/CTestCostData.txt}"
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The driver and the remote endpoint (its server thread, pool, bridge
# futures and the run registry's waits) stop at their first race. The
# desktop tests write one file of reports per process (each batch and each
# child it runs), sorted below (scripts/tsan-triage.py): a report whose
# stacks did not restore fails the run like one of ours, so every process
# keeps a longer history of accesses than the default (history_size 4:
# 512K accesses a thread against 128K; the largest, 7, would cost some
# 32 MB a thread, too much for three workers a core of the desktop tests).
# A test or batch that hangs is ended and fails the run by name
# (run-batches.py's bound, RUN_BATCHES_TEST_TIMEOUT).
status=0
rm -rf "$build/batches"
python3 "$here/scripts/run-batches.py" "$workers" "$costs" "$build/batches" \
  :: driver "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 history_size=4" -- "$build/test_driver" --gtest_brief=1 \
  :: remote "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 history_size=4" QT_QPA_PLATFORM=offscreen \
       -- "$build/test_remote" --gtest_brief=1 --gtest_filter='-NodePeer.*' \
  :: gui "TSAN_OPTIONS=halt_on_error=0 exitcode=0 second_deadlock_stack=1 history_size=4 log_path=$reports/tsan" \
       QT_QPA_PLATFORM=offscreen -- "$build/test_gui" --gtest_brief=1 "$@" || status=$?
py_status=0
python3 "$here/scripts/tsan-triage.py" "$reports" "$here" "$build" || py_status=$?
[ "$status" -eq 0 ] || echo "tsan: the test program itself failed (status $status)" >&2
exit $(( status != 0 || py_status != 0 ))
