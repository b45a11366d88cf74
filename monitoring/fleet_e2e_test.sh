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

# shellcheck source=../tools/harness.sh
. "$root/tools/harness.sh"
harness_begin fleet-e2e

# One deadline for every step, so that the whole test, clean-up included, ends within 90 s.
harness_deadline 75
helper() { harness_bounded "$1" "$python" "$here/fleet_check.py" "$@"; }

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
  harness_adopt "replica$i" $! "$work/replica$i.log"
  # The veth end may only go in once the replica has left this namespace (bounded wait).
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${harness_pid[replica$i]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add "veth$i" type veth peer name eth0 netns "${harness_pid[replica$i]}"
  ip link set "veth$i" master "$bridge" up
done
for i in "${!hosts[@]}"; do harness_wait "replica$i" 10 harness_port_open "${targets[$i]%:*}" "${targets[$i]#*:}"; done

harness_spawn prometheus "$work/prometheus.log" setpriv --pdeathsig KILL -- prometheus \
  --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port"

list() { local IFS=,; echo "$*"; }
helper all-up --prometheus-port "$prometheus_port" --targets "$(list "${targets[@]}")" \
  --counts "$(list "${counts[@]}")"

# The second replica stops as the service stops: SIGTERM, exit status 0. Its last scrape may
# have started while it was still finishing, so the time that counts is when it had gone.
harness_stop replica1
stopped_at="$(date +%s.%N)"
helper one-down --prometheus-port "$prometheus_port" --targets "$(list "${targets[@]}")" \
  --counts "$(list "${counts[@]}")" --stopped "${targets[1]}" --stopped-at "$stopped_at"

harness_alive replica0
harness_alive replica2
harness_stop prometheus
harness_stop replica2
harness_stop replica0
echo "PASS"
