#!/bin/sh
# A stand-in for `norvane` in the plug-in's tests, scripted by files in $FAKE_NORVANE_DIR.
# `--version` and `daemon` runs record their arguments (NUL-separated) in a file call-<pid> and read
# the files version.* or ensure.*: .out is printed as is; .out2, when there, is printed after a pause
# (output in two pieces); .hang makes the run wait until it is stopped; .signal kills the run without
# an exit status; .code is the exit code (0 without it).
# Every other run is a verb: run number N (counted from 1 in the file seq) records its arguments in
# verb-N, and the contents of its --paths-from and --message-from files in verb-N.paths and
# verb-N.message. It answers from the files <verb>.<K>.* for the verb's K-th run when they are there,
# else from <verb>.*, with the suffixes above; `print` also copies print.content to its -o file.
dir=${FAKE_NORVANE_DIR:?}
case "${1:-}" in
  --version) mode=version ;;
  daemon) mode=ensure ;;
  *) mode=verb ;;
esac
if [ "$mode" != verb ]; then
  printf '%s\0' "$@" > "$dir/call-$$"
  answer="$dir/$mode"
else
  verb=$1
  n=$(( $(cat "$dir/seq" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$dir/seq"
  k=$(( $(cat "$dir/$verb.seq" 2>/dev/null || echo 0) + 1 ))
  echo "$k" > "$dir/$verb.seq"
  out=""
  prev=""
  for arg in "$@"; do
    case "$prev" in
      --paths-from) cat "$arg" > "$dir/verb-$n.paths" 2>/dev/null || echo "unreadable" > "$dir/verb-$n.paths" ;;
      --message-from) cat "$arg" > "$dir/verb-$n.message" 2>/dev/null || echo "unreadable" > "$dir/verb-$n.message" ;;
      -o) out=$arg ;;
    esac
    prev=$arg
  done
  if [ "$verb" = print ] && [ -n "$out" ] && [ -f "$dir/print.content" ]; then cp "$dir/print.content" "$out"; fi
  echo $$ > "$dir/verb-$n.pid"
  # verb-N appears whole and last (a rename): a test that sees it may read every file of the run.
  printf '%s\0' "$@" > "$dir/verb-$n.part"
  mv "$dir/verb-$n.part" "$dir/verb-$n"
  answer="$dir/$verb"
  if ls "$dir/$verb.$k."* > /dev/null 2>&1; then answer="$dir/$verb.$k"; fi
fi
[ -f "$answer.out" ] && cat "$answer.out"
if [ -f "$answer.out2" ]; then
  sleep 0.3
  cat "$answer.out2"
fi
if [ -f "$answer.hang" ]; then
  exec sleep 600
fi
[ -f "$answer.signal" ] && kill -9 $$
if [ -f "$answer.code" ]; then exit "$(cat "$answer.code")"; fi
exit 0
