#!/usr/bin/env bash
# Runs every benchmark program that the build produced.
set -euo pipefail
build_dir=${1:-build}
status=0
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
