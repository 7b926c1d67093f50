#!/usr/bin/env bash
# The layer check against small trees: each case writes one unit with one
# include into an otherwise sound tree and says whether the check must pass,
# and what it must name when it fails. Last, the project's own app/ passes.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
check="$here/scripts/check-layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# unit path | its include line | pass or the text the failure must hold
cases=(
  'gui/tabs/a.cpp|#include "gui/base/b.hpp"|pass'
  'gui/window/a.cpp|#include "gui/remote/b.hpp"|pass'
  'gui/tabs/a.cpp|#include "core/b.hpp"|pass'
  'gui/base/a.cpp|#include <QWidget>|pass'
  'gui/base/a.cpp|#include "gui/window/b.hpp"|gui/base may not use gui/window'
  'gui/tabs/a.cpp|#include "gui/remote/b.hpp"|gui/tabs may not use gui/remote'
  'gui/update/a.cpp|#include "gui/tabs/b.hpp"|gui/update uses only'
  'gui/a.cpp|#include "gui/base/b.hpp"|not in a gui folder'
  'gui/tabs/a.cpp|#include "gui/b.hpp"|without its gui folder'
  'gui/tabs/a.cpp|#include "gui/extra/b.hpp"|not a gui folder'
  'core/a.cpp|#include "gui/base/b.hpp"|the core layer may not use the gui layer'
  'core/a.cpp|#include <QString>|outside app/gui/'
  'update/a.cpp|#include "cli/b.hpp"|the update layer uses only'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r unit include want <<<"$c"
  tree="$work/app"
  rm -rf "$tree"
  mkdir -p "$tree/core" "$(dirname "$tree/$unit")"
  echo '#pragma once' >"$tree/core/b.hpp"
  printf '%s\n' "$include" >"$tree/$unit"
  out="$(bash "$check" "$tree" 2>&1)"
  status=$?
  if [ "$want" = pass ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $unit with $include was refused: $out"
      failed=1
    fi
  elif [ "$status" -eq 0 ]; then
    echo "FAIL: $unit with $include passed; expected a refusal naming '$want'"
    failed=1
  elif [[ "$out" != *"$want"* ]] || [[ "$out" != *"app/$unit:"* ]]; then
    echo "FAIL: $unit with $include was refused without naming the unit and '$want': $out"
    failed=1
  fi
done

if ! out="$(bash "$check" "$here/app" 2>&1)"; then
  echo "FAIL: the project's own tree breaks its layering: $out"
  failed=1
fi
[ "$failed" = 0 ] && echo "layer check: every case holds (${#cases[@]} cases and the project's tree)"
exit "$failed"
