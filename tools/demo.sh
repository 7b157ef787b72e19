#!/usr/bin/env bash
# The demo: start a local test server, show it answering, then run the client's end-to-end journeys against real
# test servers (first-admin setup, sign-in, pinned and certificate-authority trust, remembered sign-in, log-out).
set -euo pipefail
build_dir=${1:-build}
server="$build_dir/Tests/testserver/norvane-testserver"
client_tests="$build_dir/Source/norvane-client/norvane_client_tests"

data=$(mktemp -d /tmp/norvane-demo.XXXXXX)
out="$data/address.json"
"$server" --data "$data/server" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT

for _ in $(seq 1 100); do
  [ -s "$out" ] && break
  sleep 0.1
done
[ -s "$out" ] || { echo "demo: the test server did not start" >&2; exit 1; }
echo "== test server ready: $(head -n 1 "$out")"
origin=$(sed -n 's/.*"http":"\([^"]*\)".*/\1/p' "$out")
echo "== GET $origin/api/server"
curl -sS -H 'X-Norvane-Client: 0.5.1' "$origin/api/server"
echo

echo "== the client against real test servers"
"$client_tests" --gtest_color=yes \
  --gtest_filter='*Sessions.*:TrustedConnection.*:CertificateProbe.*:ApiRequests.*:CallJson.*'
