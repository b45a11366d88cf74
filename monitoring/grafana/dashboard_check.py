#!/usr/bin/env python3
"""Checks of monitoring/grafana/service.json, the dashboard Grafana imports.

  dashboard_check.py structure DASHBOARD
      The import form: a ${DS_PROMETHEUS} data source input that every panel and query uses, an
      `instance` variable, unique panel ids, grid positions inside the 24 columns that do not
      overlap. Then proves the check itself: a copy without the data source input, one with a
      duplicate id and one with two panels on one cell must each be refused.

  dashboard_check.py live DASHBOARD PROMETHEUS_PORT INSTANCE [--skip-pressure]
      Runs every panel's expression, with the variables filled as Grafana fills them, against a
      Prometheus on 127.0.0.1 that scrapes the service, until each returns at least one series
      or the time limit passes. --skip-pressure leaves out the expressions on pressure families
      and names them (the service writes them only where its group has pressure files).
"""
import copy
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from prometheus_api import Prometheus  # noqa: E402

DS_UID = "${DS_PROMETHEUS}"
GRID_COLUMNS = 24


def all_panels(dashboard):
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def structure_problems(dashboard):
    problems = []
    inputs = [i for i in dashboard.get("__inputs", [])
              if i.get("name") == "DS_PROMETHEUS" and i.get("type") == "datasource"
              and i.get("pluginId") == "prometheus"]
    if not inputs:
        problems.append("no __inputs entry DS_PROMETHEUS of type datasource, plugin prometheus")

    def uses_input(where, obj):
        ds = obj.get("datasource")
        if not isinstance(ds, dict) or ds.get("uid") != DS_UID or ds.get("type") != "prometheus":
            problems.append(f"{where}: data source is {ds!r}, not the {DS_UID} input")

    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    if "instance" not in variables:
        problems.append("no variable `instance`")
    else:
        uses_input("variable instance", variables["instance"])

    seen_ids = {}
    cells = {}
    for panel in all_panels(dashboard):
        title = panel.get("title", "?")
        pid = panel.get("id")
        if pid is None:
            problems.append(f"panel {title!r} has no id")
        elif pid in seen_ids:
            problems.append(f"panel id {pid} used by {seen_ids[pid]!r} and {title!r}")
        else:
            seen_ids[pid] = title
        grid = panel.get("gridPos", {})
        try:
            x, y, w, h = (int(grid[k]) for k in ("x", "y", "w", "h"))
        except (KeyError, TypeError, ValueError):
            problems.append(f"panel {title!r} has no whole gridPos")
            continue
        if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > GRID_COLUMNS:
            problems.append(f"panel {title!r} lies outside the grid: {grid}")
        for cx in range(x, x + w):
            for cy in range(y, y + h):
                if (cx, cy) in cells:
                    problems.append(f"panels {cells[(cx, cy)]!r} and {title!r} overlap at "
                                    f"column {cx}, row {cy}")
                    break
                cells[(cx, cy)] = title
            else:
                continue
            break
        if panel.get("type") == "row":
            continue
        uses_input(f"panel {title!r}", panel)
        targets = panel.get("targets", [])
        if not targets:
            problems.append(f"panel {title!r} has no query")
        for target in targets:
            uses_input(f"panel {title!r} query {target.get('refId')}", target)
            if not target.get("expr"):
                problems.append(f"panel {title!r} query {target.get('refId')} has no expr")
    return problems


def check_structure(path):
    dashboard = json.load(open(path))
    problems = structure_problems(dashboard)
    for p in problems:
        print(f"FAIL: {path}: {p}", file=sys.stderr)
    # The check must refuse each fault it is there for.
    graphs = [p for p in all_panels(dashboard) if p.get("type") != "row"]
    faults = {}
    broken = copy.deepcopy(dashboard)
    broken["__inputs"] = []
    faults["missing data source input"] = broken
    broken = copy.deepcopy(dashboard)
    target = [p for p in all_panels(broken) if p.get("type") != "row"][-1]
    target["datasource"] = {"type": "prometheus", "uid": "some-local-uid"}
    faults["panel on another data source"] = broken
    broken = copy.deepcopy(dashboard)
    later = [p for p in all_panels(broken) if p.get("type") != "row"]
    later[-1]["id"] = later[0]["id"]
    faults["duplicate id"] = broken
    broken = copy.deepcopy(dashboard)
    later = [p for p in all_panels(broken) if p.get("type") != "row"]
    later[1]["gridPos"] = dict(later[0]["gridPos"], x=later[0]["gridPos"]["x"] + 1)
    faults["overlap"] = broken
    for name, fault in faults.items():
        if not structure_problems(fault):
            problems.append(f"the check let a {name} through")
            print(f"FAIL: the structural check let a {name} through", file=sys.stderr)
    if problems:
        return 1
    print(f"PASS: {path}: {len(graphs)} panels, {len(faults)} kinds of fault refused")
    return 0


# Grafana's own variables, filled as it fills them for Prometheus's default 15 s scrape interval:
# $__rate_interval is at least four scrape intervals.
def fill(expr, instance):
    return (expr.replace("${instance}", instance).replace("$instance", instance)
            .replace("$__rate_interval", "1m").replace("$__interval", "15s")
            .replace("$__range", "15m"))


def query(port, expr):
    body = json.loads(Prometheus(port, None).raw("/api/v1/query", {"query": expr}))
    if body.get("status") != "success":
        raise RuntimeError(f"{expr}: {body}")
    return body["data"]["result"]


def check_live(path, port, instance, skip_pressure, limit_seconds=40):
    dashboard = json.load(open(path))
    pending = []
    skipped = []
    for panel in all_panels(dashboard):
        for target in panel.get("targets", []):
            expr = fill(target["expr"], instance)
            if "$" in expr:
                print(f"FAIL: {panel['title']!r}: variable left unfilled: {expr}", file=sys.stderr)
                return 1
            entry = (panel["title"], expr)
            if skip_pressure and "process_pressure_" in expr:
                skipped.append(entry)
            else:
                pending.append(entry)
    total = len(pending)
    deadline = time.monotonic() + limit_seconds
    while True:
        errors = []
        still = []
        for title, expr in pending:
            try:
                if not query(port, expr):
                    still.append((title, expr))
            except Exception as error:  # an error answer is a fault now, not later
                errors.append(f"{title!r}: {expr}: {error}")
        if errors:
            for e in errors:
                print(f"FAIL: {e}", file=sys.stderr)
            return 1
        pending = still
        if not pending or time.monotonic() > deadline:
            break
        time.sleep(1)  # the next scrape; bounded by the deadline above
    for title, expr in pending:
        print(f"FAIL: {title!r}: no series after {limit_seconds} s: {expr}", file=sys.stderr)
    for title, expr in skipped:
        print(f"SKIPPED (no pressure files in this group): {title!r}: {expr}")
    if pending:
        return 1
    print(f"PASS: {total} expressions returned data"
          + (f", {len(skipped)} pressure expressions skipped" if skipped else ""))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "structure":
        return check_structure(argv[2])
    if len(argv) in (5, 6) and argv[1] == "live":
        skip = argv[5:] == ["--skip-pressure"]
        if len(argv) == 6 and not skip:
            return 2
        return check_live(argv[2], int(argv[3]), argv[4], skip)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
