#!/usr/bin/env bash
# The page of graphs in a real browser: the service and a Prometheus scraping it every second,
# with the page among its consoles; service_page.mjs sends requests, then loads the page in the
# system's chromium and checks every graph (see there).
#
# Prometheus scrapes the one service under two instance names: as itself, and once more with
# its pressure and allocator series dropped, so that one run sees both faces of the page: the
# pressure and heap graphs, and the notices that stand in their place for an instance without
# pressure files or without jemalloc. Give it the release binary, which has the heap figures.
#
# Usage: service_page_test.sh SERVICE_BINARY OUTPUT_DIR
# The screenshots (service-page-127.0.0.1_8080.png, service-page-without-optional.png) stay in
# OUTPUT_DIR.
#
# The pressure families exist only where the service's control group has pressure files, so as
# root the test runs itself inside tools/in-cgroup (a fresh cgroup v2 group, private mount and
# network namespaces). Otherwise it runs in tools/in-netns, where the service has no pressure
# series: it checks the page without them and then reports itself skipped (exit 77), saying that
# the pressure graphs went unchecked.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="${1:-}"
out="${2:-}"
service_port=8080
prometheus_port=9090
libraries=/usr/share/doc/prometheus/examples/console_libraries
without_optional=without-optional

if [ -z "$binary" ] || [ ! -x "$binary" ] || [ -z "$out" ]; then
  echo "usage: service_page_test.sh SERVICE_BINARY OUTPUT_DIR" >&2
  exit 2
fi
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

if [ -z "${SERVICE_PAGE_INSIDE:-}" ]; then
  missing=()
  command -v prometheus >/dev/null 2>&1 || missing+=("the Debian package prometheus")
  [ -d "$libraries" ] || missing+=("$libraries (the Debian package prometheus)")
  command -v node >/dev/null 2>&1 || missing+=("the Debian package nodejs")
  [ -x /usr/bin/chromium ] || missing+=("the Debian package chromium")
  [ -d "$here/node_modules/puppeteer-core" ] ||
    missing+=("puppeteer-core from npm (npm ci --prefix monitoring/browser)")
  if [ ${#missing[@]} -ne 0 ]; then
    printf 'FAIL: missing for this test: %s\n' "${missing[@]}" >&2
    echo "(as root, tools/test-deps installs them; make test runs it)" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    SERVICE_PAGE_INSIDE=cgroup exec "$root/tools/in-cgroup" --prefix service-page "$0" "$@"
  fi
  SERVICE_PAGE_INSIDE=netns exec "$root/tools/in-netns" "$0" "$@"
fi

# shellcheck source=../../tools/harness.sh
. "$root/tools/harness.sh"
# 77: the run was skipped, which shows no log.
harness_begin service-page 77

harness_spawn service "$work/service.log" "$binary"

cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: service
    static_configs:
      - targets: ['127.0.0.1:$service_port']
  # The same service as an instance without pressure or allocator series.
  - job_name: service-without-optional
    static_configs:
      - targets: ['127.0.0.1:$service_port']
    relabel_configs:
      - target_label: instance
        replacement: $without_optional
    metric_relabel_configs:
      - source_labels: [__name__]
        regex: process_pressure_.*|cpp_memstats_(heap_alloc|heap_inuse|heap_idle|heap_released|heap_sys|metadata|sys|alloc)_bytes
        action: drop
EOF

harness_spawn prometheus "$work/prometheus.log" prometheus \
  --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" \
  --web.console.templates="$root/monitoring/consoles" \
  --web.console.libraries="$libraries"
harness_wait service 10 harness_port_open 127.0.0.1 "$service_port"
harness_wait prometheus 20 harness_port_open 127.0.0.1 "$prometheus_port"

if [ "$SERVICE_PAGE_INSIDE" = cgroup ]; then
  # The service's own group has pressure files here: its page must draw them.
  own=pressure,heap
else
  own=heap
fi

# One deadline for the driver: Prometheus takes a few seconds to find its targets, and then
# five scrapes of each; the browser's part takes a few seconds more.
timeout 90 node "$here/service_page.mjs" \
  --prometheus "http://127.0.0.1:$prometheus_port" \
  --service "http://127.0.0.1:$service_port" \
  --out "$out" \
  --instance "127.0.0.1:$service_port=$own" \
  --instance "$without_optional=none" \
  --timeout 80

# The service must have lived through the whole test, and both end as they should on SIGTERM.
harness_alive service
harness_stop prometheus
harness_stop service
if [ "$own" = heap ]; then
  echo "SKIPPED: the pressure graphs were not checked: they need the service in a cgroup v2" \
    "group of its own, which only root can make (tools/in-cgroup); everything else passed" >&2
  exit 77
fi
echo "PASS"
