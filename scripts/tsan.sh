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
# with ThreadSanitizer, so its locks and atomics are invisible to it).
# Extra arguments go to the desktop test program (e.g. --gtest_filter=Worker*).
# TSAN_STEP=build only builds, TSAN_STEP=run only runs what was built (the
# test command builds while the main tests run); by default it does both.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$here/build-tsan}"
jobs="${JOBS:-8}"
step="${TSAN_STEP:-all}"
if [ "$step" != run ]; then
  # -O1 -g, as ThreadSanitizer's own guide suggests: the reports keep every
  # file and line (inlined frames included) for the sorting below, and the
  # build takes about two thirds of the time that -O2 does.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  # The program too: the desktop tests start it from the build folder.
  cmake --build "$build" -j "$jobs" --target test_driver test_remote test_gui TamsoIVVantor
fi
[ "$step" != build ] || exit 0
# The three test programs' tests run in batches on $workers workers, from
# one queue, the longest first (scripts/run-batches.py): the times the main
# build's tests took ($TSAN_COSTS, ctest's record of them) tell which are
# long. A test or batch that fails has its output shown. Two workers a
# core: the tests mostly wait on the simulated instrument's timing, and the
# machine stays mostly idle even so.
workers="${TSAN_WORKERS:-$((2 * jobs))}"
costs="${TSAN_COSTS:-$here/build/Testing/Temporary/CTestCostData.txt}"
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The driver and the remote endpoint (its server thread, pool, bridge
# futures and the run registry's waits) stop at their first race. The
# desktop tests write one file of reports per process (each batch and each
# child it runs), sorted below.
status=0
rm -rf "$build/batches"
python3 "$here/scripts/run-batches.py" "$workers" "$costs" "$build/batches" \
  :: driver "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1" -- "$build/test_driver" --gtest_brief=1 \
  :: remote "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1" QT_QPA_PLATFORM=offscreen \
       -- "$build/test_remote" --gtest_brief=1 --gtest_filter='-NodePeer.*' \
  :: gui "TSAN_OPTIONS=halt_on_error=0 exitcode=0 second_deadlock_stack=1 log_path=$reports/tsan" \
       QT_QPA_PLATFORM=offscreen -- "$build/test_gui" --gtest_brief=1 "$@" || status=$?
py_status=0
python3 - "$reports" "$here" "$build" <<'PY' || py_status=$?
import glob, os, re, sys
reports, src, build = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
def meaningful(stack):
    """The first frame of a stack outside the sanitizer and the inline
    library headers: where the access really comes from."""
    for line in re.findall(r"^\s+#\d+ (.*)$", stack, re.M):
        if "libsanitizer" in line or "libtsan" in line or " /usr/include/" in line:
            continue
        return line.strip()
    return "?"
def own(frame):
    # Our sources. The code moc generates for our classes is called by Qt
    # (a worker's metaObject read by Qt's thread ending, ordered by Qt's
    # own locks) and counts as Qt's side.
    return (src + "/app/") in frame or (src + "/tests/") in frame
def short(frame):
    frame = re.sub(r" \(\S+\+0x[0-9a-f]+\)$", "", frame)
    return frame.replace(build + "/", "").replace(src + "/", "")
ours, theirs = {}, {}
for path in sorted(glob.glob(os.path.join(reports, "tsan*"))):
    text = open(path, errors="replace").read()
    for block in re.findall(r"WARNING: ThreadSanitizer: .*?\nSUMMARY:[^\n]*", text, re.S):
        kind = re.sub(r" \(pid=\d+\)", "", block.splitlines()[0].replace("WARNING: ThreadSanitizer: ", ""))
        sections = re.split(r"\n\s*\n", block)
        # The two accesses, by their headings (an access whose stack could
        # not be restored has no frame, so it cannot be shown to be ours;
        # the allocation and thread-creation stacks that follow are not
        # accesses).
        accesses = [sec for sec in sections
                    if re.search(r"^\s*(Previous )?(atomic )?(read|write) of size", sec, re.M | re.I)]
        sides = [meaningful(sec) for sec in accesses[:2]]
        entry = kind + "\n      " + "\n      ".join(short(f) for f in sides)
        # Memory Qt allocated to carry a queued signal's arguments to the
        # receiver's thread: Qt's own queue lock orders its hand-over. So is
        # a copy Qt made of an argument (QMetaType::create, on the sending
        # thread) against its destruction after delivery (QMetaType::destroy,
        # on the receiving one), wherever the memory itself came from: the
        # vector inside a copied argument is one allocation of its own.
        location = next((sec for sec in sections if "Location is heap block" in sec), "")
        def copy_and_destroy(a, b):
            return "QMetaType::create" in a and "QMetaType::destroy" in b
        by_qt_queue = "QMetaType::create" in location or (
            len(accesses) >= 2 and (copy_and_destroy(accesses[0], accesses[1]) or
                                    copy_and_destroy(accesses[1], accesses[0])))
        book = ours if len(sides) == 2 and all(own(f) for f in sides) and not by_qt_queue else theirs
        book[entry] = book.get(entry, 0) + 1
def show(title, book):
    print(f"{title}: {sum(book.values())}")
    for entry, n in sorted(book.items()):
        print(f"  ({n}x) {entry}")
show("reports with both sides in our code", ours)
show("reports with a side inside uninstrumented code (Qt, libc)", theirs)
sys.exit(1 if ours else 0)
PY
[ "$status" -eq 0 ] || echo "tsan: the test program itself failed (status $status)" >&2
exit $(( status != 0 || py_status != 0 ))
