#!/usr/bin/env bash
# The dashboard against a live Prometheus: first its structure (dashboard_check.py structure),
# then every panel's expression, with the variables filled, run against a Prometheus that
# scrapes the service every second; each must return at least one series.
#
# Usage: dashboard_e2e_test.sh SERVICE_BINARY
# Give it the release binary: the allocator's families exist only in a build with jemalloc.
#
# The pressure families exist only where the service's control group has pressure files, so as
# root the test runs itself inside tools/in-cgroup (a fresh cgroup v2 group, private mount and
# network namespaces) and checks them too. Otherwise it runs in tools/in-netns, checks the rest,
# names the pressure expressions it left out and reports itself skipped (exit 77).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="${1:-}"
dashboard="$here/service.json"
service_port=8080
prometheus_port=9090

if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "usage: dashboard_e2e_test.sh SERVICE_BINARY" >&2
  exit 2
fi
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"

if [ -z "${DASHBOARD_INSIDE:-}" ]; then
  python3 "$here/dashboard_check.py" structure "$dashboard"
  if ! command -v prometheus >/dev/null 2>&1; then
    echo "FAIL: prometheus is missing: apt-get install --no-install-recommends prometheus" >&2
    echo "(as root, tools/test-deps installs it; make test runs it)" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    DASHBOARD_INSIDE=cgroup exec "$root/tools/in-cgroup" --prefix dashboard "$0" "$@"
  fi
  DASHBOARD_INSIDE=netns exec "$root/tools/in-netns" "$0" "$@"
fi

# shellcheck source=../../tools/harness.sh
. "$root/tools/harness.sh"
# 77: the run was skipped, which shows no log.
harness_begin dashboard 77

harness_spawn service "$work/service.log" "$binary"

cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: service
    static_configs:
      - targets: ['127.0.0.1:$service_port']
CONF
harness_spawn prometheus "$work/prometheus.log" prometheus \
  --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port"
harness_wait service 10 harness_port_open 127.0.0.1 "$service_port"

# Requests for the request panels: the service answers within the first second or two.
answered=0
for _ in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$service_port/hello"; then
    answered=$((answered + 1))
    [ "$answered" -ge 20 ] && break
  else
    sleep 0.1
  fi
done
if [ "$answered" -lt 20 ]; then
  echo "FAIL: the service did not answer 20 requests" >&2
  exit 1
fi

skip=()
if [ "$DASHBOARD_INSIDE" = netns ]; then
  skip=(--skip-pressure)
elif ! curl -sf "http://127.0.0.1:$service_port/metrics" | grep -q '^process_pressure_'; then
  echo "FAIL: in its own cgroup v2 group the service writes no pressure families" \
    "(a kernel without pressure accounting?); see service.log" >&2
  exit 1
fi
timeout 60 python3 "$here/dashboard_check.py" live "$dashboard" "$prometheus_port" \
  "127.0.0.1:$service_port" "${skip[@]}"

# The service must have lived through the whole test, and both end as they should on SIGTERM.
harness_alive service
harness_stop prometheus
harness_stop service
if [ ${#skip[@]} -ne 0 ]; then
  echo "SKIPPED: the pressure panels were not checked: they need the service in a cgroup v2" \
    "group of its own, which only root can make (tools/in-cgroup); everything else passed" >&2
  exit 77
fi
echo "PASS"
