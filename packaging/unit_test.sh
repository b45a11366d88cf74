#!/usr/bin/env bash
# The install and its hardened unit: `cmake --install` of the "service" component into a
# scratch prefix must give the binary, the monitoring kit (which promtool must load as
# installed) and the unit; `systemd-analyze verify` must find nothing in the installed unit, and
# `systemd-analyze security --offline=true` must rate its exposure at 2.0 or less. Nothing is
# started: the unit is only analysed.
#
# Usage: unit_test.sh BUILD_DIR (a tree where the service is built)
set -euo pipefail

build="${1:?usage: unit_test.sh BUILD_DIR}"
limit=2.0
for tool in systemd-analyze promtool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is missing: apt-get install --no-install-recommends" \
      "$([ "$tool" = promtool ] && echo prometheus || echo systemd)" >&2
    echo "(as root, tools/test-deps installs it; make test runs it)" >&2
    exit 1
  fi
done

# shellcheck source=../tools/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/harness.sh"
harness_begin observed-install
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" --component service >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; harness_fail "cmake --install"; }

unit="$prefix/lib/systemd/system/observed.service"
kit="$prefix/share/observed/monitoring"
status=0
for file in bin/observed-service lib/systemd/system/observed.service \
  share/observed/monitoring/prometheus.yml share/observed/monitoring/recording_rules.yml \
  share/observed/monitoring/alerts.yml share/observed/monitoring/consoles/service.html \
  share/observed/monitoring/grafana/service.json share/doc/observed/metrics.md \
  share/doc/observed/runbooks.md; do
  if [ ! -s "$prefix/$file" ]; then
    echo "FAIL: the install has no $file" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
if [ ! -x "$prefix/bin/observed-service" ]; then
  echo "FAIL: bin/observed-service is not executable" >&2
  exit 1
fi
if ! grep -qx "ExecStart=$prefix/bin/observed-service" "$unit"; then
  echo "FAIL: the unit does not start the installed binary:" >&2
  grep '^ExecStart=' "$unit" >&2
  exit 1
fi
if ! out="$(cd "$kit" && timeout 30 promtool check config prometheus.yml 2>&1)"; then
  printf 'FAIL: promtool check config on the installed kit:\n%s\n' "$out" >&2
  exit 1
fi

# Settings that would lower the exposure score by breaking the service: ProcSubset=pid hides
# /proc/sys/net/core/somaxconn (the listener's backlog), PrivateNetwork leaves nothing able to
# reach port 8080, and the dual-stack listener needs both Internet families.
if grep -Eq '^(ProcSubset=pid|PrivateNetwork=(yes|true|1)|IPAddressDeny=)' "$unit"; then
  echo "FAIL: the unit sets what the service cannot run under:" >&2
  grep -E '^(ProcSubset|PrivateNetwork|IPAddressDeny)=' "$unit" >&2
  exit 1
fi
if ! grep -Eq '^RestrictAddressFamilies=(.* )?AF_INET( |$)' "$unit" ||
  ! grep -Eq '^RestrictAddressFamilies=(.* )?AF_INET6( |$)' "$unit"; then
  echo "FAIL: the unit must allow AF_INET and AF_INET6 sockets (the dual-stack listener)" >&2
  exit 1
fi

# verify prints nothing for a unit it finds nothing in.
if ! out="$(timeout 60 systemd-analyze verify "$unit" 2>&1)" || [ -n "$out" ]; then
  printf 'FAIL: systemd-analyze verify %s:\n%s\n' "$unit" "$out" >&2
  exit 1
fi

out="$(timeout 60 systemd-analyze security --offline=true --no-pager "$unit" 2>&1)" || true
exposure="$(sed -n 's/^→ Overall exposure level for observed.service: \([0-9.]*\).*/\1/p' <<<"$out")"
if [ -z "$exposure" ]; then
  printf 'FAIL: no exposure level from systemd-analyze security:\n%s\n' "$out" >&2
  exit 1
fi
echo "exposure: $exposure (limit $limit)"
if ! awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e <= l) }'; then
  echo "FAIL: exposure $exposure is above $limit; what counts against it:" >&2
  grep '^✗' <<<"$out" >&2
  exit 1
fi
echo PASS
