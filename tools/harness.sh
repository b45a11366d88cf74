# shellcheck shell=bash
# Sourced by the scripts that start the service, Prometheus or another server in the background:
# one way to start a process, wait until it is ready, stop it and show its log when a test fails.
#
#   harness_begin PREFIX [OK_STATUS...]
#       Makes the work folder $work (under $TMPDIR) and takes over the EXIT, INT and TERM traps.
#       At exit every process still running is stopped as harness_stop does, last started first;
#       a run that would have passed fails when one of them ends other than it should. Unless the
#       exit status is 0 or one of OK_STATUS (77, a skip; 130 for a script that Ctrl-C ends), the
#       last lines of every log are shown. Then $work is removed. A script with more to undo
#       defines harness_at_exit, which is called with the exit status before anything is stopped.
#   harness_spawn NAME LOG COMMAND...
#       Starts COMMAND with its standard output and error in LOG. Call it from the script's own
#       shell, not from $(...): the process must be that shell's child.
#   harness_adopt NAME PID [LOG]
#       Takes over a process this shell started itself with `&` (for commands that need their own
#       redirections); PID must be $! of that command.
#   harness_wait NAME SECONDS CHECK...
#       Runs CHECK every 50 ms until it succeeds; fails when NAME ends first or SECONDS pass.
#   harness_stop NAME [STATUS]
#       Sends SIGTERM, and SIGKILL after 5 s; reaps the process and fails unless it exited with
#       STATUS (0 unless given; "any" takes every status but a SIGKILL).
#   harness_stop_all
#       Stops every process still running as harness_stop does, last started first, without
#       exiting: returns 1 when one of them ended other than it should.
#   harness_alive NAME
#       Fails when NAME has ended.
#   harness_running NAME
#       Whether NAME still runs; one that ended and waits to be reaped (a zombie) does not.
#   harness_reap NAME
#       Waits for NAME, which has ended or is about to, and sets harness_status to its exit
#       status (128 and the signal's number when a signal ended it). Never from a subshell such
#       as $(...): only this shell can wait for its children.
#   harness_identity PID
#       Sets harness_since_of to the start time of PID (empty once it is gone), which with the
#       PID names one process for good; harness_parent_of and harness_state as well.
#   harness_deadline SECONDS, then harness_bounded WHAT COMMAND...
#       One deadline that every bounded step shares: COMMAND runs under timeout(1) with what is
#       left of it, and the test fails before WHAT once nothing is left.
#   harness_show FILE [LINES]
#       On failure, show FILE too: its last LINES lines (30), or all of it for "all".
#   harness_port_open HOST PORT
#       Whether HOST:PORT accepts a TCP connection; a CHECK for harness_wait.
#
# A failure prints "FAIL: " and the reason to standard error and exits 1.
#
# A signal only ever goes to a process that is still this shell's child and the very process it
# started: its parent is this shell and its start time is the one read at start-up. bash reaps a
# child as soon as it ends and keeps only its status, so from then on its PID may already belong
# to another process; checking the parent alone is not enough, since that process could be this
# shell's next child.

declare -gA harness_pid=() harness_since=() harness_parent=()
declare -ga harness_names=() harness_logs=()
declare -ga harness_ok_statuses=()

harness_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

harness_begin() {
  local prefix=$1
  shift
  harness_ok_statuses=(0 "$@")
  work="$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")"
  trap harness_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Reads /proc/PID/stat ("123 (name) S 1 ...") into harness_state, harness_parent_of and
# harness_since_of; all three empty once the process is gone. The name may hold spaces and
# parentheses, so the fields are counted from the last ")".
harness_identity() {
  local stat="" fields
  harness_state="" harness_parent_of="" harness_since_of=""
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  read -ra fields <<<"${stat##*) }"
  harness_state=${fields[0]}
  harness_parent_of=${fields[1]}
  harness_since_of=${fields[19]}
}

# Whether NAME is still the process this shell started (running, or ended and not yet reaped).
harness_own() {
  [ -n "${harness_pid[$1]:-}" ] || return 1
  harness_identity "${harness_pid[$1]}"
  [ "$harness_parent_of" = "${harness_parent[$1]}" ] && [ "$harness_since_of" = "${harness_since[$1]}" ]
}

# Whether NAME still runs: its own, and not a zombie waiting to be reaped.
harness_running() {
  harness_own "$1" && [ "$harness_state" != Z ]
}

harness_adopt() {
  local name=$1 pid=$2 log=${3:-}
  [ -z "${harness_pid[$name]:-}" ] || harness_fail "harness: $name is started twice"
  harness_identity "$pid"
  # Ended and reaped already: its status waits for `wait`, and nothing will signal it.
  [ -n "$harness_since_of" ] || harness_parent_of=$BASHPID harness_since_of=gone
  [ "$harness_parent_of" = "$BASHPID" ] || harness_fail "harness: PID $pid ($name) is not a child of this shell"
  harness_pid[$name]=$pid
  harness_parent[$name]=$harness_parent_of
  harness_since[$name]=$harness_since_of
  harness_names+=("$name")
  [ -z "$log" ] || harness_logs+=("$log 30")
}

harness_spawn() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  harness_adopt "$name" "$!" "$log"
}

harness_forget() {
  local keep=() n
  for n in "${harness_names[@]}"; do [ "$n" = "$1" ] || keep+=("$n"); done
  harness_names=("${keep[@]}")
  unset "harness_pid[$1]" "harness_parent[$1]" "harness_since[$1]"
}

harness_reap() {
  harness_status=0
  wait "${harness_pid[$1]}" 2>/dev/null || harness_status=$?
  harness_forget "$1"
}

# harness_stop without the exit: prints the failure and returns 1.
harness_stop_checked() {
  local name=$1 want=${2:-0} killed=0
  if harness_own "$name"; then kill -TERM "${harness_pid[$name]}" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    harness_running "$name" || break
    sleep 0.1
  done
  if harness_running "$name"; then
    kill -KILL "${harness_pid[$name]}" 2>/dev/null || true
    killed=1
  fi
  harness_reap "$name"
  if [ "$killed" -eq 1 ]; then
    echo "FAIL: $name was still running 5 s after SIGTERM and was killed" >&2
    return 1
  fi
  if [ "$want" != any ] && [ "$harness_status" != "$want" ]; then
    echo "FAIL: $name ended with status $harness_status after SIGTERM, want status $want" >&2
    return 1
  fi
}

harness_stop() {
  [ -n "${harness_pid[$1]:-}" ] || harness_fail "harness: $1 was never started"
  harness_stop_checked "$@" || exit 1
}

harness_alive() {
  harness_running "$1" && return 0
  harness_reap "$1"
  harness_fail "$1 ended during the test (status $harness_status)"
}

harness_wait() {
  local name=$1 seconds=$2 end
  shift 2
  end=$(($(date +%s%N) + seconds * 1000000000))
  while ! "$@" 2>/dev/null; do
    if ! harness_running "$name"; then
      harness_reap "$name"
      harness_fail "$name ended before it was ready (status $harness_status)"
    fi
    [ "$(date +%s%N)" -lt "$end" ] || harness_fail "$name was not ready within $seconds s ($*)"
    sleep 0.05
  done
}

harness_port_open() {
  { exec 3<>"/dev/tcp/$1/$2"; } 2>/dev/null || return 1
  exec 3<&-
}

# The deadline and what is left of it are in microseconds of the clock timeout(1) measures with
# (bash's EPOCHREALTIME, read without a fork): in whole seconds, a deadline set just before a
# second turned would leave nothing for its first step, and a step would get up to a second less
# than is left. The separator is the locale's; only the digits are kept.
harness_deadline() {
  harness_deadline_us=$((10#${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
}

harness_bounded() {
  local what=$1 left seconds
  shift
  left=$((harness_deadline_us - 10#${EPOCHREALTIME//[!0-9]/}))
  [ "$left" -gt 0 ] || harness_fail "out of time before: $what"
  printf -v seconds '%d.%06d' $((left / 1000000)) $((left % 1000000))
  timeout "$seconds" "$@"
}

harness_show() {
  harness_logs+=("$1 ${2:-30}")
}

# Stops every process still running, last started first; returns 1 when one of them ended
# other than harness_stop expects.
harness_stop_all() {
  local i failed=0
  for ((i = ${#harness_names[@]} - 1; i >= 0; i--)); do
    harness_stop_checked "${harness_names[$i]}" || failed=1
  done
  return "$failed"
}

harness_end() {
  local status=$? i entry file lines ok=0
  trap - EXIT INT TERM
  if declare -F harness_at_exit >/dev/null; then harness_at_exit "$status" || true; fi
  # A run that would have passed fails with a process that ended other than it should.
  if ! harness_stop_all && [ "$status" -eq 0 ]; then status=1; fi
  for i in "${harness_ok_statuses[@]}"; do [ "$status" -ne "$i" ] || ok=1; done
  if [ "$ok" -eq 0 ]; then
    for entry in "${harness_logs[@]}"; do
      file=${entry% *}
      lines=${entry##* }
      [ -s "$file" ] || continue
      if [ "$lines" = all ]; then
        echo "---- ${file##*/} ----" >&2
        cat "$file" >&2
      else
        echo "---- last lines of ${file##*/} ----" >&2
        tail -n "$lines" "$file" >&2
      fi
    done
  fi
  [ -z "${work:-}" ] || rm -rf "$work"
  exit "$status"
}
