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
# shellcheck source=../tools/harness.sh
. "$here/../tools/harness.sh"
harness_begin observe-test
# Observe's service and Prometheus, "PID start-time" each, once the test has seen them.
children=()

# On a failure half way: observe's own clean-up first (SIGTERM ends it with 143), then whatever
# of its children is still there and still the same process.
harness_at_exit() {
  local child
  [ -z "${harness_pid[observe]:-}" ] || harness_stop_checked observe 143 || true
  for child in "${children[@]}"; do
    harness_identity "${child% *}"
    [ "$harness_since_of" != "${child#* }" ] || kill -KILL "${child% *}" 2>/dev/null || true
  done
}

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
TMPDIR="$work/tmp" harness_spawn observe "$work/out" env --default-signal=INT "$here/observe" "$binary"
harness_show "$work/out" all

address=""
for _ in $(seq 100); do
  address="$(grep -o 'http://127.0.0.1:9090/consoles/service.html?instance=[^ ]*' "$work/out" || true)"
  [ -n "$address" ] && break
  harness_running observe || { echo "FAIL: observe ended at start-up" >&2; exit 1; }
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

read -ra pids <<<"$(cat /proc/"${harness_pid[observe]}"/task/*/children)"
[ ${#pids[@]} -eq 2 ] || { echo "FAIL: observe runs ${#pids[@]} processes; want 2" >&2; exit 1; }
for pid in "${pids[@]}"; do
  harness_identity "$pid"
  children+=("$pid $harness_since_of")
done

kill -INT "${harness_pid[observe]}"
for _ in $(seq 100); do
  harness_running observe || break
  sleep 0.1
done
harness_running observe && { echo "FAIL: observe still runs 10 s after SIGINT" >&2; exit 1; }
harness_reap observe
[ "$harness_status" -eq 130 ] ||
  { echo "FAIL: observe ended with status $harness_status after SIGINT; want 130" >&2; exit 1; }

for child in "${children[@]}"; do
  harness_identity "${child% *}"
  if [ "$harness_since_of" = "${child#* }" ]; then
    echo "FAIL: process ${child% *} ($(tr '\0' ' ' <"/proc/${child% *}/cmdline")) outlived observe" >&2
    exit 1
  fi
done
for port in 8080 9090; do
  if harness_port_open 127.0.0.1 "$port"; then
    echo "FAIL: something still listens on port $port" >&2
    exit 1
  fi
done
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "FAIL: observe left files behind: $(ls -A "$work/tmp")" >&2
  exit 1
fi
echo "PASS"
