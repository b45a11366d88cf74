#!/usr/bin/env bash
# The service against a real Prometheus: a private Prometheus scrapes the service every second,
# and the test checks through Prometheus's HTTP API that every family and series of the
# exposition was ingested with its type word and with the values that the test's own requests
# imply, with no rejected scrape; that promtool's linter finds only the three kinds of remark the
# exposition carries on purpose; that prometheus_client reads the same families, types and
# values; and that the README's example queries give sane answers.
#
# Usage: prometheus_e2e_test.sh [SERVICE_BINARY]   (or the SERVICE_BINARY environment variable)
# Run it inside a private network namespace (tools/in-netns): the service binds port 8080 on
# every address, and Prometheus listens on 127.0.0.1:9090 of that namespace. The packages it
# needs come from tools/test-deps, which runs outside the namespace (inside there is no network
# to install from).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
binary="${1:-${SERVICE_BINARY:-}}"
service_port=8080
prometheus_port=9090
# The requests sent before Prometheus starts; check() sends a second batch while it scrapes.
sent_before=45
# Debian's interpreter: it is the one that sees Debian's python3-prometheus-client.
python=/usr/bin/python3

if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "FAIL: no service binary: give its path as the first argument or in SERVICE_BINARY" >&2
  exit 1
fi

missing=()
command -v prometheus >/dev/null 2>&1 || missing+=(prometheus)
command -v promtool >/dev/null 2>&1 || missing+=(prometheus)
if [ ! -x "$python" ] || ! "$python" -c 'import prometheus_client' >/dev/null 2>&1; then
  missing+=(python3-prometheus-client)
fi
if [ ${#missing[@]} -ne 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "FAIL: missing Debian packages for this test: ${missing[*]}" >&2
  echo "install them with: apt-get install --no-install-recommends ${missing[*]}" >&2
  echo "(as root, tools/test-deps installs them; make test runs it)" >&2
  exit 1
fi

# shellcheck source=../tools/harness.sh
. "$root/tools/harness.sh"
harness_begin prometheus-e2e
export PYTHONPATH="$root/tools"

# Every step shares one deadline, so that the whole test, clean-up included, ends within two
# minutes whatever hangs.
harness_deadline 105
helper() { harness_bounded "$1" "$python" "$here/prometheus_check.py" "$@"; }

harness_spawn service "$work/service.log" "$binary"
harness_wait service 10 harness_port_open 127.0.0.1 "$service_port"
helper send "$service_port" "$sent_before"

cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: service
    metrics_path: /metrics
    # Limits, so that Prometheus's counters of rejected scrapes mean something.
    sample_limit: 5000
    body_size_limit: 1MB
    label_limit: 10
    static_configs:
      - targets: ['127.0.0.1:$service_port']
EOF
promtool check config "$work/prometheus.yml" >/dev/null

prometheus_started="$(date +%s.%N)"
harness_spawn prometheus "$work/prometheus.log" prometheus \
  --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port"
harness_wait prometheus 20 harness_port_open 127.0.0.1 "$prometheus_port"
harness_show "$work/exposition.txt" all

helper check \
  --service-port "$service_port" \
  --prometheus-port "$prometheus_port" \
  --sent-before "$sent_before" \
  --prometheus-started "$prometheus_started" \
  --readme "$root/README.md" \
  --workdir "$work"

# The service must have lived through the whole test, and both end as they should on SIGTERM.
harness_alive service
harness_stop prometheus
harness_stop service
echo "PASS"
