#!/usr/bin/env bash
# shellcheck disable=SC2016 # the cases are scripts for the inner shell, expanded there
# tools/harness.sh against small stand-in servers: each case runs a short script that sources the
# helper in a shell of its own, and checks that shell's exit status, its FAIL line, the logs it
# showed, and that no process it started is left behind.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/harness-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# Every stand-in carries this word in its command line, so that a leftover one can be found.
marker="harness-test-$$"
failed=0

# A server that says it is ready, then answers SIGTERM with exit status $1 (after a line of its
# own), or ignores SIGTERM when $1 is "ignore".
cat >"$scratch/server" <<'EOF'
#!/bin/sh
echo "server up"
case $1 in
  ignore) trap '' TERM ;;
  default) ;;
  *) trap "echo 'server stopping'; exit $1" TERM ;;
esac
touch "$2"
# Bounded: no stand-in outlives the case by more than a minute whatever goes wrong.
for _ in $(seq 600); do sleep 0.1; done
EOF
chmod +x "$scratch/server"

# case NAME STATUS FAIL_LINE SHOWN SCRIPT: runs SCRIPT after harness_begin; its exit status must
# be STATUS, its FAIL line FAIL_LINE exactly ("" for none) and its standard error must show the
# text SHOWN ("" for no log at all).
case_() {
  local name=$1 want_status=$2 want_fail=$3 want_shown=$4 script=$5 status=0 got_fail left
  # The case's shell runs the server under the marker's name, with the marker as its $0.
  env HARNESS="$here/harness.sh" SERVER="$scratch/server" MARKER="$marker" READY="$scratch/$name.ready" \
    bash -c '. "$HARNESS"; harness_begin harness-case 77
      server() { harness_spawn "$1" "$work/$1.log" sh "$SERVER" "$2" "$READY" "$MARKER"; }
      echo "$work" >"'"$scratch/$name.work"'"
      '"$script" >"$scratch/$name.out" 2>"$scratch/$name.err" || status=$?
  got_fail=$(grep '^FAIL: ' "$scratch/$name.err" || true)
  left=$(pgrep -f -- "$marker" || true)
  local problems=()
  [ "$status" -eq "$want_status" ] || problems+=("exit status $status, want $want_status")
  [ "$got_fail" = "$want_fail" ] || problems+=("FAIL line '$got_fail', want '$want_fail'")
  if [ -n "$want_shown" ]; then
    grep -qF -- "$want_shown" "$scratch/$name.err" || problems+=("stderr does not show '$want_shown'")
  elif grep -q '^---- ' "$scratch/$name.err"; then
    problems+=("stderr shows a log")
  fi
  [ -z "$left" ] || problems+=("processes left: $left")
  [ ! -e "$(cat "$scratch/$name.work")" ] || problems+=("the work folder is left")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    failed=1
    echo "FAIL: $name: ${problems[*]}"
    sed 's/^/    /' "$scratch/$name.err"
  fi
}

case_ ready-then-stopped 0 "" "" '
  server svc 0
  harness_wait svc 10 test -e "$READY"
  harness_alive svc
  harness_stop svc
  echo stopped'

case_ ends-before-ready 1 "FAIL: svc ended before it was ready (status 3)" "---- last lines of svc.log ----" '
  harness_spawn svc "$work/svc.log" sh -c "echo starting; exit 3" "$MARKER"
  harness_wait svc 10 false'

case_ not-ready-in-time 1 "FAIL: svc was not ready within 1 s (false)" "server up" '
  server svc 0
  harness_wait svc 1 false'

case_ ignores-sigterm 1 "FAIL: svc was still running 5 s after SIGTERM and was killed" "server up" '
  server svc ignore
  harness_wait svc 10 test -e "$READY"
  harness_stop svc'

case_ wrong-status-on-sigterm 1 "FAIL: svc ended with status 2 after SIGTERM, want status 0" "server stopping" '
  server svc 2
  harness_wait svc 10 test -e "$READY"
  harness_stop svc'

case_ killed-by-sigterm 1 "FAIL: svc ended with status 143 after SIGTERM, want status 0" "server up" '
  server svc default
  harness_wait svc 10 test -e "$READY"
  harness_stop svc'

case_ any-status-taken 0 "" "" '
  server svc default
  harness_wait svc 10 test -e "$READY"
  harness_stop svc any'

# The helper must never signal a PID it has seen gone: here every kill is logged, and the stop
# of a process that ended and was reaped must send none.
case_ gone-never-signalled 0 "" "" '
  harness_spawn svc "$work/svc.log" true
  pid=${harness_pid[svc]}
  for _ in $(seq 200); do [ -e "/proc/$pid" ] || break; sleep 0.01; done
  kill() { echo "kill $*" >>"$work/kills"; builtin kill "$@"; }
  harness_stop svc
  [ ! -e "$work/kills" ] || { echo "FAIL: signalled a process already gone: $(cat "$work/kills")" >&2; exit 1; }'

case_ died-during-test 1 "FAIL: svc ended during the test (status 4)" "dying" '
  harness_spawn svc "$work/svc.log" sh -c "echo dying; exit 4" "$MARKER"
  pid=${harness_pid[svc]}
  for _ in $(seq 200); do [ -e "/proc/$pid" ] || break; sleep 0.01; done
  harness_alive svc'

# At exit, what still runs is stopped, last started first; a passing run fails when a process
# ends other than it should, and then shows the logs.
case_ stopped-at-exit 1 "FAIL: second ended with status 5 after SIGTERM, want status 0" "---- last lines of first.log ----" '
  server first 0
  harness_wait first 10 test -e "$READY"
  rm "$READY"
  server second 5
  harness_wait second 10 test -e "$READY"'

case_ skip-status-shows-no-log 77 "" "" '
  server svc 0
  harness_wait svc 10 test -e "$READY"
  exit 77'

case_ failure-shows-extra-file 1 "FAIL: the check failed" "whole text" '
  printf "first line\nwhole text\n" >"$work/extra.txt"
  harness_show "$work/extra.txt" all
  harness_fail "the check failed"'

case_ out-of-time 1 "FAIL: out of time before: second step" "" '
  harness_deadline 1
  status=0
  harness_bounded "first step" sleep 5 || status=$?
  [ "$status" -eq 124 ] || { echo "FAIL: the first step ended with $status, want 124 (timeout)" >&2; exit 1; }
  harness_bounded "second step" true'

exit "$failed"
