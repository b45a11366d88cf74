#!/usr/bin/env bash
# A fleet scraped as one: three replicas of the service, each in its own network namespace with
# its own address on one bridge, all on port 8080, and one Prometheus scraping them with the
# README's fleet configuration. After a known number of requests to each replica, the sum over
# the fleet and the sum by instance are exact and `up` is 1 for every target; once one replica
# stops, `up` is 0 for that target only and the others' sums stand.
#
# Usage: fleet_e2e_test.sh SERVICE_BINARY
# Run it inside a private network namespace (tools/in-netns): the bridge, the replicas'
# namespaces and Prometheus (on 127.0.0.1:9090) all live inside it and go with it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
binary="${1:-}"
prometheus_port=9090
python=/usr/bin/python3
bridge=fleet0
# Requests sent to each replica: different, so that no two can be mixed up unseen.
counts=(7 11 13)

if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "FAIL: no service binary: give its path as the first argument" >&2
  exit 1
fi
for cmd in prometheus promtool ip unshare setpriv; do
  if ! command -v "$cmd" >/dev/null 2>&1; then
    echo "FAIL: $cmd is missing (tools/test-deps installs or names its package; make test runs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/fleet-e2e.XXXXXX")"
replica_pids=()
prometheus_pid=""

# shellcheck source=../tools/stop.sh
. "$root/tools/stop.sh"

cleanup() {
  local status=$?
  stop "$prometheus_pid"
  for pid in "${replica_pids[@]}"; do stop "$pid"; done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] || continue
      echo "---- last lines of ${log##*/} ----" >&2
      tail -n 20 "$log" >&2
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One deadline for every step, so that the whole test, clean-up included, ends within 90 s.
deadline=$(($(date +%s) + 75))
helper() {
  local left=$((deadline - $(date +%s)))
  if [ "$left" -le 0 ]; then
    echo "FAIL: out of time before: $1" >&2
    exit 1
  fi
  timeout "$left" "$python" "$here/fleet_check.py" "$@"
}

mapfile -t targets < <(helper config "$root/README.md" "$work/prometheus.yml")
# A failure inside <(...) does not stop the script by itself; what it printed is its FAIL line.
if [ ${#targets[@]} -ne 3 ]; then
  echo "FAIL: no fleet of three targets from the README: ${targets[*]}" >&2
  exit 1
fi
promtool check config "$work/prometheus.yml" >/dev/null
hosts=("${targets[@]%:*}")
# The bridge takes the first address of the replicas' /24.
prefix="${hosts[0]%.*}"
for host in "${hosts[@]}"; do
  if [ "${host%.*}" != "$prefix" ]; then
    echo "FAIL: the README's fleet addresses are not in one /24: ${hosts[*]}" >&2
    exit 1
  fi
done
ip link set lo up
ip link add "$bridge" type bridge
ip addr add "$prefix.1/24" dev "$bridge"
ip link set "$bridge" up

# Each replica: a network namespace of its own, which waits for its end of a veth pair, takes
# its address and becomes the service (unshare and sh exec, so the PID stays the service's; it
# dies with this script however this script ends).
for i in "${!hosts[@]}"; do
  unshare --net sh -c '
    for _ in $(seq 100); do ip link show eth0 >/dev/null 2>&1 && break; sleep 0.05; done
    ip link set lo up && ip addr add "$1/24" dev eth0 && ip link set eth0 up &&
      exec setpriv --pdeathsig KILL -- "$2"' replica "${hosts[$i]}" "$binary" \
    2>"$work/replica$i.log" &
  replica_pids+=($!)
  # The veth end may only go in once the replica has left this namespace (bounded wait).
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${replica_pids[$i]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add "veth$i" type veth peer name eth0 netns "${replica_pids[$i]}"
  ip link set "veth$i" master "$bridge" up
done
helper wait-ports "${targets[@]}"

setpriv --pdeathsig KILL -- prometheus \
  --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" \
  >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

list() { local IFS=,; echo "$*"; }
helper all-up --prometheus-port "$prometheus_port" --targets "$(list "${targets[@]}")" \
  --counts "$(list "${counts[@]}")"

# The second replica stops as the service stops: SIGTERM, exit status 0.
stopped_at="$(date +%s.%N)"
kill -TERM "${replica_pids[1]}"
set +e
wait "${replica_pids[1]}"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "FAIL: replica ${targets[1]} exited with status $status after SIGTERM, want 0" >&2
  exit 1
fi
helper one-down --prometheus-port "$prometheus_port" --targets "$(list "${targets[@]}")" \
  --counts "$(list "${counts[@]}")" --stopped "${targets[1]}" --stopped-at "$stopped_at"

for i in 0 2; do
  if ! kill -0 "${replica_pids[$i]}" 2>/dev/null; then
    echo "FAIL: replica ${targets[$i]} exited during the test" >&2
    exit 1
  fi
done
echo "PASS"
