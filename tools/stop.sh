# Sourced by the scripts that start the service or Prometheus in the background.
#
# stop PID: sends SIGTERM to a process this shell started, waits until it has gone and reaps it.
# Bounded: a process that ignores SIGTERM for 5 s is killed. An empty PID, or one that has
# already ended, is no error.
stop() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
