#!/usr/bin/env bash
# A short fuzzing pass over the readers of outside files: builds each
# libFuzzer target under tests/fuzz with clang (address and undefined-
# behaviour sanitizers) and runs it for a few seconds from its seed files.
# FUZZ_SECONDS sets the time per target (default 5); the build goes to
# $BUILD_DIR/fuzz (default build/fuzz). Fails when a target finds a fault.
# FUZZ_STEP=build only builds, FUZZ_STEP=run only runs what was built (the
# test command builds while the main tests run); by default it does both.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
out="$build/fuzz"
seconds="${FUZZ_SECONDS:-5}"
cxx="${FUZZ_CXX:-clang++}"
step="${FUZZ_STEP:-all}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz.sh: $cxx not found (scripts/install-deps.sh installs clang and its libFuzzer runtime)" >&2
  exit 1
fi
mkdir -p "$out"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$here/app")

# target name, then the app units it reads with (headless, no Qt).
build_target() {
  local name="$1"; shift
  local srcs=("$here/tests/fuzz/$name.cpp")
  for unit in "$@"; do srcs+=("$here/app/$unit.cpp"); done
  # libacl: the result files read and keep an earlier file's access ACL.
  "$cxx" "${flags[@]}" "${srcs[@]}" -lacl -o "$out/$name"
}

run_target() {
  local name="$1"
  local corpus="$out/${name}_corpus"
  local seeds="$here/tests/fuzz/${name#fuzz_}_seeds"
  local dict="$here/tests/fuzz/${name#fuzz_}.dict"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$out/${name}_")
  [ -f "$dict" ] && args+=(-dict="$dict")
  echo "fuzz: $name for ${seconds} s"
  # New inputs go to the build folder's corpus; the seeds are only read.
  "$out/$name" "${args[@]}" "$corpus" "$seeds" 2>"$out/$name.log" || {
    tail -n 40 "$out/$name.log" >&2
    echo "fuzz: $name found a fault; the input is in $out/${name}_*" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$out/$name.log" | sed "s/^/fuzz: $name /"
}

# The targets build side by side; each then runs in turn.
if [ "$step" != run ]; then
  build_target fuzz_pulse_sequence pulse/pulse_sequence_csv core/file_read core/num_text core/unicode_text core/value_text core/records core/errors core/fixed_text &
  first=$!
  build_target fuzz_remote_sequence gui/remote/remote_sequence pulse/pulse_sequence_csv framework/file_io framework/replacing_file framework/ambient core/safe_dir \
    core/file_read core/num_text core/unicode_text core/value_text core/records core/errors core/fixed_text &
  second=$!
  built=0
  wait "$first" || built=1
  wait "$second" || built=1
  [ "$built" = 0 ] || { echo "fuzz: a target did not build" >&2; exit 1; }
fi
[ "$step" != build ] || exit 0
run_target fuzz_pulse_sequence
run_target fuzz_remote_sequence
