#!/usr/bin/env bash
# promtool over the monitoring kit: the configuration loads with its rule files, the rules pass
# every lint with no finding at all, and the unit tests in rules_test.yml pass.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

if ! command -v promtool >/dev/null 2>&1; then
  echo "FAIL: promtool is missing: apt-get install --no-install-recommends prometheus" >&2
  echo "(as root, tools/test-deps installs it; make test runs it)" >&2
  exit 1
fi

status=0
# Anything besides the "Checking" and "SUCCESS" lines is a finding.
clean() {
  local out
  if ! out="$("$@" 2>&1)"; then
    printf 'FAIL: %s\n%s\n' "$*" "$out" >&2
    status=1
    return
  fi
  if grep -Ev '^(Checking |  ?SUCCESS: |$)' <<<"$out" >&2; then
    printf 'FAIL: findings from %s (above)\n' "$*" >&2
    status=1
  fi
}
clean timeout 30 promtool check config prometheus.yml
clean timeout 30 promtool check rules --lint=all --lint-fatal recording_rules.yml alerts.yml
if ! timeout 60 promtool test rules rules_test.yml; then
  echo "FAIL: promtool test rules rules_test.yml" >&2
  status=1
fi
# Every alert links its own section of docs/runbooks.md, and that section exists.
runbooks=../docs/runbooks.md
while read -r alert; do
  anchor="$(tr '[:upper:]' '[:lower:]' <<<"$alert")"
  if ! grep -A12 -- "- alert: $alert\$" alerts.yml |
    grep -q "runbook_url: \"docs/runbooks.md#$anchor\""; then
    echo "FAIL: $alert has no runbook_url docs/runbooks.md#$anchor" >&2
    status=1
  fi
  if ! grep -qx "## $alert" "$runbooks"; then
    echo "FAIL: $runbooks has no section \"## $alert\"" >&2
    status=1
  fi
done < <(sed -n 's/^ *- alert: *//p' alerts.yml)
[ "$status" -eq 0 ] && echo PASS
exit "$status"
