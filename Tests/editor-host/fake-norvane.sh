#!/bin/sh
# A stand-in for `norvane` in the plug-in's tests, scripted by files in $FAKE_NORVANE_DIR. Each run
# records its arguments (NUL-separated) in a file call-<pid>. `--version` runs read the files
# version.*, every other run ensure.*: .out is printed as is; .out2, when there, is printed after a
# pause (output in two pieces); .hang makes the run wait until it is stopped; .signal kills the run
# without an exit status; .code is the exit code (0 without it).
dir=${FAKE_NORVANE_DIR:?}
printf '%s\0' "$@" > "$dir/call-$$"
if [ "${1:-}" = "--version" ]; then mode=version; else mode=ensure; fi
[ -f "$dir/$mode.out" ] && cat "$dir/$mode.out"
if [ -f "$dir/$mode.out2" ]; then
  sleep 0.3
  cat "$dir/$mode.out2"
fi
if [ -f "$dir/$mode.hang" ]; then
  exec sleep 600
fi
[ -f "$dir/$mode.signal" ] && kill -9 $$
if [ -f "$dir/$mode.code" ]; then exit "$(cat "$dir/$mode.code")"; fi
exit 0
