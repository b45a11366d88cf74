#!/usr/bin/env bash
# monitoring/observe end to end: it prints the page's address within 10 s, the page answers
# there, and SIGINT (what Ctrl-C sends) stops it with everything it started: no process left,
# nothing listening on the service's or Prometheus's port, no temporary files.
#
# Usage: observe_test.sh SERVICE_BINARY
# Run it inside a private network namespace (tools/in-netns): the service binds port 8080 on
# every address.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary="${1:?usage: observe_test.sh SERVICE_BINARY}"
work="$(mktemp -d "${TMPDIR:-/tmp}/observe-test.XXXXXX")"
observe_pid=""
children=""

cleanup() {
  local status=$?
  # On a failure half way: observe's own clean-up first, then whatever is still there.
  if [ -n "$observe_pid" ] && kill -TERM "$observe_pid" 2>/dev/null; then
    for _ in $(seq 100); do
      kill -0 "$observe_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  for pid in $observe_pid $children; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ -s "$work/out" ]; then
    echo "---- what observe printed ----" >&2
    cat "$work/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Whether something accepts connections on 127.0.0.1:PORT.
listening() { { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null && exec 3<&-; }

# The status line and body of GET PATH on 127.0.0.1:9090.
get() {
  exec 3<>/dev/tcp/127.0.0.1/9090
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  timeout 5 cat <&3
  exec 3<&-
}

mkdir "$work/tmp"
started=$(date +%s%N)
# A background job of a script starts with SIGINT ignored; observe must see it as a terminal's
# Ctrl-C would deliver it.
TMPDIR="$work/tmp" env --default-signal=INT "$here/observe" "$binary" >"$work/out" 2>&1 &
observe_pid=$!

address=""
for _ in $(seq 100); do
  address="$(grep -o 'http://127.0.0.1:9090/consoles/service.html?instance=[^ ]*' "$work/out" || true)"
  [ -n "$address" ] && break
  kill -0 "$observe_pid" 2>/dev/null || { echo "FAIL: observe ended at start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$address" ] || { echo "FAIL: no page address printed within 10 s" >&2; exit 1; }
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "page address printed after $elapsed_ms ms: $address"

answer="$(get "${address#http://127.0.0.1:9090}")"
case "$answer" in
  "HTTP/1.0 200"* | "HTTP/1.1 200"*) ;;
  *) echo "FAIL: the page did not answer 200: $(head -n 1 <<<"$answer")" >&2; exit 1 ;;
esac
grep -q '<h1>Service - localhost:8080</h1>' <<<"$answer" ||
  { echo "FAIL: the page is not the service's page" >&2; exit 1; }

children="$(cat /proc/"$observe_pid"/task/*/children)"
[ "$(wc -w <<<"$children")" -eq 2 ] ||
  { echo "FAIL: observe runs $(wc -w <<<"$children") processes; want 2" >&2; exit 1; }

kill -INT "$observe_pid"
status=0
for _ in $(seq 100); do
  kill -0 "$observe_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$observe_pid" 2>/dev/null; then
  echo "FAIL: observe still runs 10 s after SIGINT" >&2
  exit 1
fi
wait "$observe_pid" || status=$?
observe_pid=""
[ "$status" -eq 130 ] || { echo "FAIL: observe exited $status after SIGINT; want 130" >&2; exit 1; }

for pid in $children; do
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) outlived observe" >&2
    exit 1
  fi
done
for port in 8080 9090; do
  if listening "$port"; then
    echo "FAIL: something still listens on port $port" >&2
    exit 1
  fi
done
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "FAIL: observe left files behind: $(ls -A "$work/tmp")" >&2
  exit 1
fi
echo "PASS"
