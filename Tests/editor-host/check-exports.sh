#!/bin/sh
# The plug-in library's dynamic symbol table defines its module entry and nothing else.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{ print $NF }' | sort)
if [ "$symbols" != "InitializeModule" ]; then
  echo "the plug-in exports more than its module entry:" >&2
  echo "$symbols" >&2
  exit 1
fi
echo "exports: $symbols"
