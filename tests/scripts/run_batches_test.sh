#!/usr/bin/env bash
# The batch runner against a stand-in test program: a hung test fails the
# run within its bound, by name, and ends what the test started; a program
# that hangs after its tests fails it too; a failing test fails it; and a
# sound run passes.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
runner="$here/scripts/run-batches.py"
fake="$here/tests/scripts/fake_gtest.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# case name | environment | want status | text stderr must hold
run_case() {
  local name="$1" env="$2" want="$3" text="$4"
  local started=$SECONDS status=0
  env RUN_BATCHES_TEST_TIMEOUT=3 FAKE_CHILD_PID="$work/child" $env \
    timeout 60 python3 "$runner" 2 "$work/no-costs" "$work/out-$name" :: fake -- python3 "$fake" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  local took=$((SECONDS - started))
  [ "$status" -eq "$want" ] || fail "$name: status $status, want $want"
  if [ -n "$text" ] && ! grep -qF -- "$text" "$work/$name.err"; then
    fail "$name: stderr lacks '$text'"
    sed 's/^/    /' "$work/$name.err" | tail -n 20
  fi
  # Well within the bound of the outer time-out: the runner's own bound
  # (3 s here) ended the hang.
  [ "$took" -lt 40 ] || fail "$name: took $took s"
}

run_case sound "" 0 ""
run_case fails "FAKE_FAIL=Fake.Other" 1 "failed (status 1)"
rm -f "$work/child"
run_case hang "FAKE_HANG=Fake.Hangs" 1 "timed out: Fake.Hangs ran"
# What the hung test started went with it.
if [ -s "$work/child" ]; then
  child="$(cat "$work/child")"
  sleep 1
  # Gone, or a zombie waiting for whoever adopted it.
  if kill -0 "$child" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$child/status" 2>/dev/null; then
    fail "hang: the hung test's child $child still runs"
    kill "$child" 2>/dev/null
  fi
else
  fail "hang: the hung test never started its child"
fi
run_case hang_after "FAKE_HANG_AFTER=1" 1 "timed out: no progress for"

[ "$failed" -eq 0 ] && echo "run-batches: every case as it should be"
exit "$failed"
