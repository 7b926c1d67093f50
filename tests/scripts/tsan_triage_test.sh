#!/usr/bin/env bash
# The race check's sorting of ThreadSanitizer reports, against written
# reports: each case is one report in a file of its own, the book it must
# land in and the exit status the check must then give.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
triage="$here/scripts/tsan-triage.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"
build="$work/build"
mkdir -p "$src/app" "$build"
failed=0

# A report of a data race with the two given access stacks (each a list of
# frames separated by ';').
report() {
  local first="$1" second="$2" k=0
  echo "=================="
  echo "WARNING: ThreadSanitizer: data race (pid=4242)"
  echo "  Write of size 8 at 0x7b0400000800 by thread T1:"
  if [ "$first" = none ]; then echo "    [failed to restore the stack]"; else
    IFS=';' read -ra fs <<<"$first"
    for f in "${fs[@]}"; do echo "    #$k $f"; k=$((k + 1)); done
  fi
  echo
  echo "  Previous read of size 8 at 0x7b0400000800 by main thread:"
  k=0
  if [ "$second" = none ]; then echo "    [failed to restore the stack]"; else
    IFS=';' read -ra fs <<<"$second"
    for f in "${fs[@]}"; do echo "    #$k $f"; k=$((k + 1)); done
  fi
  echo
  echo "  Thread T1 (tid=4243, running) created by main thread at:"
  echo "    #0 pthread_create <null> (libtsan.so.2+0x5ff0)"
  echo
  echo "SUMMARY: ThreadSanitizer: data race in somewhere"
  echo "=================="
}

ours_a="tamso::Worker::run() $src/app/gui/base/worker.cpp:10 ($build/test_gui+0x1234)"
ours_b="tamso::Tab::on_point() $src/app/gui/tabs/tab.cpp:20 ($build/test_gui+0x5678)"
qt="QObject::event(QEvent*) <null> (/usr/lib/x86_64-linux-gnu/libQt5Core.so.5+0x2b4f1)"
qt_null="<null> <null> (/lib/x86_64-linux-gnu/libQt5Core.so.5+0x2b4f1)"
bare_null="<null> <null> (libglib-2.0.so.0+0x5a1b2)"
own_null="<null> <null> ($build/test_gui+0x9abc)"

qt_inc="/usr/include/x86_64-linux-gnu/qt5/QtCore"
free_shared="free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82);QTypedArrayData<unsigned short>::deallocate(QArrayData*) $qt_inc/qarraydata.h:239 ($build/test_gui+0x11);QString::~QString() $qt_inc/qstring.h:1311 ($build/test_gui+0x11);operator() $src/app/gui/window/cal_worker.cpp:49 ($build/test_gui+0x11)"
read_delivered="QString::size() const $qt_inc/qstring.h:277 ($build/test_gui+0x22);tamso::TamsoApp::_on_cal_progress(QString const&) $src/app/gui/window/window_session.cpp:859 ($build/test_gui+0x22);$qt"
read_direct="QString::size() const $qt_inc/qstring.h:277 ($build/test_gui+0x22);tamso::TamsoApp::_on_cal_progress(QString const&) $src/app/gui/window/window_session.cpp:859 ($build/test_gui+0x22);$ours_b"

# name | first side | second side | book that must hold it | exit status
cases=(
  "both ours|$ours_a|$ours_b|reports with both sides in our code: 1|1"
  "a side in Qt|$ours_a|$qt|reports with a side inside uninstrumented code (Qt, libc): 1|0"
  "nameless frames in Qt both sides|$qt_null|$qt_null|<null> in libQt5Core.so.5|0"
  "a nameless frame in a bare system library|$bare_null|$ours_b|<null> in libglib-2.0.so.0|0"
  "a stack that did not restore beside ours|$ours_a|none|reports whose stacks did not restore: 1|1"
  "neither stack restored|none|none|reports whose stacks did not restore: 1|1"
  "a nameless frame in our own program|$own_null|$ours_b|reports whose stacks did not restore: 1|1"
  "a stack that did not restore beside Qt|none|$qt|reports with a side inside uninstrumented code (Qt, libc): 1|0"
  "a sent string freed against its delivered read|$free_shared|$read_delivered|reports with a side inside uninstrumented code (Qt, libc): 1|0"
  "a shared string freed against a read of ours not delivered by Qt|$free_shared|$read_direct|reports with both sides in our code: 1|1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name first second want status <<<"$c"
  rm -rf "$work/reports"
  mkdir -p "$work/reports"
  report "$first" "$second" >"$work/reports/tsan.4242"
  got=0
  python3 "$triage" "$work/reports" "$src" "$build" >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$status" ]; then
    echo "FAIL: $name: status $got, want $status"
    sed 's/^/    /' "$work/out"
    failed=1
  elif ! grep -qF -- "$want" "$work/out"; then
    echo "FAIL: $name: the sorting lacks '$want'"
    sed 's/^/    /' "$work/out"
    failed=1
  fi
done
# No reports at all: a clean run.
rm -rf "$work/reports"
mkdir -p "$work/reports"
python3 "$triage" "$work/reports" "$src" "$build" >"$work/out" 2>&1 || { echo "FAIL: no reports fails"; failed=1; }
[ "$failed" -eq 0 ] && echo "tsan-triage: every case as it should be"
exit "$failed"
