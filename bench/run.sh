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
# The desktop page's budget (compressed size, load to connected shell in Chromium), when node is here.
if command -v node >/dev/null && [ -d "$(dirname "$0")/../Source/Desktop/ui/node_modules/playwright-core" ]; then
  echo "== desktop_page_bench"
  node "$(dirname "$0")/desktop_page_bench.mjs" "$build_dir/Source/Desktop/page" || status=1
  # The repository panel with 100,000 files beside 100: first tree, heap, one file's change, scrolling.
  echo "== repository_page_bench"
  node "$(dirname "$0")/repository_page_bench.mjs" "$build_dir/Source/Desktop/page" || status=1
  # A 1 GiB build through the page's road beside plain service requests, against the test server.
  echo "== desktop_transfer_bench"
  NORVANE_BIN="$build_dir/Source/norvane/norvane" NORVANE_TESTSERVER="$build_dir/Tests/testserver/norvane-testserver" \
    node "$(dirname "$0")/desktop_transfer_bench.mjs" "$build_dir/Source/Desktop/page" || status=1
fi
exit $status
