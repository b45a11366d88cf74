#!/usr/bin/python3
"""Client side of the fleet test (driven by fleet_e2e_test.sh): one Prometheus, three replicas.

Subcommands:
  config README OUT       write OUT, a Prometheus configuration: a one-second scrape interval and
                          the README's fleet scrape configuration as it stands; print its targets
                          (host:port), one a line
  all-up --prometheus-port P --targets T1,T2,T3 --counts N1,N2,N3
                          send Ni counted requests to Ti, wait for a scrape of every target taken
                          after that, then check the exact sums and `up` of each target
  one-down --prometheus-port P --targets T1,T2,T3 --counts N1,N2,N3 --stopped T --stopped-at EPOCH
                          wait for a scrape of every target taken after T stopped, then check
                          that `up` is 0 for T only and the others' sums are unchanged

Every wait is bounded; every address is in the test's own namespaces.
"""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from prometheus_api import (  # noqa: E402
    Prometheus, expect, failures, fatal, first_indented_block, note, readme_section, send)

JOB = "service"
WAIT_S = 30


def fleet_block(readme):
    """The first code block of the fleet subsection of the README's "Observing it"."""
    m = re.search(r"^### A fleet\b.*?\n(.*?)(?=^###|\Z)", readme_section(readme), re.S | re.M)
    if not m:
        fatal(f"{readme} has no '### A fleet' subsection in 'Observing it'")
    block = first_indented_block(m.group(1))
    if not block:
        fatal("the README's fleet subsection shows no configuration")
    return block


def config(args):
    block = fleet_block(args.readme)
    targets = re.findall(r"'([^']+:\d+)'", block)
    if "scrape_configs:" not in block or f"job_name: {JOB}" not in block or len(targets) != 3:
        fatal(f"the README's fleet configuration is not one job {JOB!r} with three targets:\n{block}")
    ports = {t.rsplit(":", 1)[1] for t in targets}
    if ports != {"8080"}:
        fatal(f"the README's fleet targets are not all on port 8080: {targets}")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 500ms\n" + block)
    print("\n".join(targets))


def by_instance(prom, expr, at):
    return {labels.get("instance"): value for labels, value in prom.query(expr, at)}


def wait_scraped_after(prom, targets, since):
    """Waits until Prometheus holds, for every target, an `up` sample taken after `since`;
    returns the time to query at."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        now = time.time()
        stamps = by_instance(prom, f'timestamp(up{{job="{JOB}"}})', now)
        if all(stamps.get(t, 0) > since for t in targets):
            return now
        time.sleep(0.2)
    fatal(f"not every target of {targets} was scraped within {WAIT_S} s after {since}: {stamps}")


def check_values(prom, at, want_up, want_requests):
    up = by_instance(prom, f'up{{job="{JOB}"}}', at)
    expect(up == want_up, f"up by instance: {up}, want {want_up}")
    note(f"up by instance: {dict(sorted(up.items()))}")
    per = by_instance(prom, f'sum by (instance) (requests_total{{job="{JOB}"}})', at)
    expect(per == want_requests,
           f"sum by (instance) (requests_total): {per}, want {want_requests}")
    note(f"sum by (instance) (requests_total): {dict(sorted(per.items()))}")
    total = prom.scalar_of(f'sum(requests_total{{job="{JOB}"}})', at)
    want_total = sum(want_requests.values())
    expect(total == want_total, f"sum(requests_total): {total}, want {want_total}")
    note(f"sum(requests_total) = {total}")


def all_up(args, targets, counts):
    prom = Prometheus(args.prometheus_port, 0)
    prom.wait_ready(WAIT_S)
    for target, count in zip(targets, counts):
        host, port = target.rsplit(":", 1)
        send(int(port), count, host)
    sent_at = time.time()
    at = wait_scraped_after(prom, targets, sent_at)
    check_values(prom, at, {t: 1.0 for t in targets},
                 {t: float(c) for t, c in zip(targets, counts)})


def one_down(args, targets, counts):
    prom = Prometheus(args.prometheus_port, 0)
    if args.stopped not in targets:
        fatal(f"{args.stopped} is not one of {targets}")
    at = wait_scraped_after(prom, targets, args.stopped_at)
    # The failed scrape marks the stopped replica's series stale at once.
    check_values(prom, at, {t: 0.0 if t == args.stopped else 1.0 for t in targets},
                 {t: float(c) for t, c in zip(targets, counts) if t != args.stopped})


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("config")
    p.add_argument("readme")
    p.add_argument("out")
    for name in ("all-up", "one-down"):
        p = sub.add_parser(name)
        p.add_argument("--prometheus-port", type=int, required=True)
        p.add_argument("--targets", required=True)
        p.add_argument("--counts", required=True)
        if name == "one-down":
            p.add_argument("--stopped", required=True)
            p.add_argument("--stopped-at", type=float, required=True)
    args = parser.parse_args()
    if args.command == "config":
        config(args)
        return
    targets = args.targets.split(",")
    counts = [int(c) for c in args.counts.split(",")]
    if len(targets) != len(counts):
        fatal(f"{len(targets)} targets but {len(counts)} counts")
    (all_up if args.command == "all-up" else one_down)(args, targets, counts)
    if failures:
        fatal(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
