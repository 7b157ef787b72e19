#!/usr/bin/env bash
# The demo: start a local test server and run the main journey with the real `norvane` program, each user with a
# settings folder of their own and a background service started by their first command: the first admin claims the
# server, creates a project and a second account; both link the project into a workspace of their own; one adds and
# submits a file, the other pulls it; one checks it out and the other's `status` shows the lock. Every command is
# printed with its answer. Everything started here is stopped at the end.
set -uo pipefail
build_dir=${1:-build}
server="$build_dir/Tests/testserver/norvane-testserver"
norvane="$(cd "$build_dir" && pwd)/Source/norvane/norvane"

demo=$(mktemp -d /tmp/norvane-demo.XXXXXX)
out="$demo/address.json"
"$server" --data "$demo/server" >"$out" &
server_pid=$!
stop_all() {
  for who in ann bo; do
    [ -d "$demo/$who" ] && NORVANE_CONFIG_DIR="$demo/$who/config" "$norvane" daemon stop >/dev/null 2>&1
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap stop_all EXIT

for _ in $(seq 1 100); do
  [ -s "$out" ] && break
  sleep 0.1
done
[ -s "$out" ] || { echo "demo: the test server did not start" >&2; exit 1; }
origin=$(sed -n 's/.*"http":"\([^"]*\)".*/\1/p' "$out")
code=$(sed -n 's/.*"setupCode":"\([^"]*\)".*/\1/p' "$out")
echo "== test server ready at $origin (setup code $code)"

# Runs one command as a user, in a folder, printing the command line and its answer.
as() {
  local who=$1 dir=$2
  shift 2
  mkdir -p "$demo/$who/config" "$dir"
  echo
  echo "[$who] \$ norvane $*"
  (cd "$dir" && NORVANE_CONFIG_DIR="$demo/$who/config" NORVANE_PASSWORD="$who-password-1" \
    NORVANE_NEW_PASSWORD="bo-password-1" "$norvane" "$@")
  local rc=$?
  [ $rc -eq 0 ] || echo "(exit code $rc)"
}

ann_ws="$demo/ann/Moon"
bo_ws="$demo/bo/Moon"
as ann "$demo/ann" setup "$origin" "$code" --user @ann
as ann "$demo/ann" addproject Moon
as ann "$demo/ann" adduser @bo
as ann "$demo/ann" assignmember @ann Moon
as ann "$demo/ann" assignmember @bo Moon
as ann "$demo/ann" link Moon "$ann_ws"
as bo "$demo/bo" login --server "$origin" --user @bo
as bo "$demo/bo" link Moon "$bo_ws"
as ann "$demo/ann" projects

mkdir -p "$ann_ws/Art"
printf 'a barrel\n' >"$ann_ws/Art/Barrel.txt"
as ann "$ann_ws" add Art/Barrel.txt
as ann "$ann_ws" submit -m "A barrel"
as bo "$bo_ws" pull
as bo "$bo_ws" checkout Art/Barrel.txt
as ann "$ann_ws" status
as ann "$ann_ws" log
as ann "$ann_ws" daemon status
echo
echo "== done; stopping the services and the test server"
