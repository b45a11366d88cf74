#!/usr/bin/python3
"""Client side of the Prometheus end-to-end test (driven by prometheus_e2e_test.sh).

Runs with Debian's /usr/bin/python3, the interpreter that sees python3-prometheus-client; the
client of the service and of Prometheus is tools/prometheus_api.py.

Subcommands:
  send PORT COUNT                 send COUNT counted requests (/hello, / and /foo/bar in turn)
  check --service-port P --prometheus-port P --sent-before N --readme FILE --workdir DIR
        --prometheus-started EPOCH
                                  everything after Prometheus was started (see check())
"""

import argparse
import math
import os
import re
import subprocess
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from prometheus_api import (  # noqa: E402
    Prometheus, expect, fail, failures, fatal, fetch_exposition, first_indented_block, note,
    readme_section, send)

SUMMARY = "requests_duration_seconds"
SUMMARY_LABELS = {"path": "/foobar/baz"}
QUANTILES = ["0.5", "0.9", "0.97", "0.99", "1"]
# Gauges whose names end in _total: kept so on purpose, and the one promtool finding besides the
# missing help texts.
IO_GAUGES = [
    "process_io_read_bytes_total",
    "process_io_written_bytes_total",
    "process_io_read_syscalls_total",
    "process_io_write_syscalls_total",
    "process_io_storage_read_bytes_total",
    "process_io_storage_written_bytes_total",
]
# Families every exposition of the service has once a counted request was served; the process
# pressure families depend on the control group and are checked whenever they are there.
REQUIRED_FAMILIES = {
    SUMMARY: "summary",
    "requests_total": "counter",
    "process_cpu_seconds_system_total": "counter",
    "process_cpu_seconds_total": "counter",
    "process_cpu_seconds_user_total": "counter",
    "process_major_pagefaults_total": "counter",
    "process_minor_pagefaults_total": "counter",
    "process_num_threads": "gauge",
    "process_resident_memory_bytes": "gauge",
    "process_start_time_seconds": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_virtual_memory_peak_bytes": "gauge",
    "process_resident_memory_peak_bytes": "gauge",
    "process_resident_memory_anon_bytes": "gauge",
    "process_resident_memory_file_bytes": "gauge",
    "process_resident_memory_shared_bytes": "gauge",
    **{name: "gauge" for name in IO_GAUGES},
    # The runtime block's families that every build writes (the allocator's depend on it).
    "cpp_sched_latencies_seconds": "histogram",
    "cpp_sync_mutex_wait_seconds_total": "counter",
    "cpp_memory_limit_bytes": "gauge",
    "cpp_cpu_count": "gauge",
    "cpp_loop_threads": "gauge",
    "cpp_tasks": "gauge",
    "cpp_threads": "gauge",
    "cpp_info": "gauge",
    "cpp_info_ext": "gauge",
}
# Series that Prometheus adds to every target itself.
SYNTHETIC_SERIES = {
    "up",
    "scrape_duration_seconds",
    "scrape_samples_scraped",
    "scrape_samples_post_metric_relabeling",
    "scrape_series_added",
}
# Prometheus's own counters of rejected scrapes and samples; each must exist and stay 0.
PROMETHEUS_ERROR_COUNTERS = [
    "prometheus_target_scrapes_exceeded_sample_limit_total",
    "prometheus_target_scrapes_exceeded_body_size_limit_total",
    "prometheus_target_scrapes_sample_duplicate_timestamp_total",
    "prometheus_target_scrapes_sample_out_of_bounds_total",
    "prometheus_target_scrapes_sample_out_of_order_total",
    "prometheus_target_scrapes_exemplar_out_of_order_total",
    "prometheus_target_scrape_pool_exceeded_label_limits_total",
    "prometheus_target_scrape_pools_failed_total",
]
NO_HELP = "no help text"
TOTAL_ON_GAUGE = 'non-counter metrics should not have "_total" suffix'
# The usable CPUs, a gauge whose name ends in _count on purpose: the one such finding.
COUNT_GAUGES = ["cpp_cpu_count"]
COUNT_ON_GAUGE = 'non-histogram and non-summary metrics should not have "_count" suffix'

# Bounds of the waits inside `check`; the shell script bounds the whole run as well.
WAIT_FIRST_SCRAPE_S = 40
WAIT_SCRAPES_S = 25
SCRAPES_PER_PHASE = 4

# ---------------------------------------------------------------------------------------------
# The service's side: raw TCP readiness, counted requests, the captured exposition.


SAMPLE_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
LABEL_PAIR = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"(?:,\s*|$)')


def parse_labels(text):
    labels = {}
    pos = 0
    while pos < len(text):
        m = LABEL_PAIR.match(text, pos)
        if not m:
            raise ValueError(f"bad label part {{{text}}}")
        value = m.group(2).replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")
        labels[m.group(1)] = value
        pos = m.end()
    return labels


class Exposition:
    """The test's own strict reading of a captured exposition: the # TYPE lines give the families
    and their type words in order; every other line is one sample."""

    def __init__(self, text):
        self.text = text
        self.families = []  # (family, type word), in order
        self.types = {}
        self.samples = []  # (name, labels dict, value text)
        problems = []
        for number, line in enumerate(text.split("\n"), 1):
            if line == "":
                continue
            if line.startswith("# HELP "):
                continue
            if line.startswith("# TYPE "):
                parts = line.split(" ")
                if len(parts) != 4:
                    problems.append(f"line {number}: {line!r}")
                    continue
                family, word = parts[2], parts[3]
                if family in self.types:
                    problems.append(f"line {number}: family {family} typed twice")
                self.families.append((family, word))
                self.types[family] = word
                continue
            m = SAMPLE_LINE.match(line)
            if not m:
                problems.append(f"line {number}: {line!r}")
                continue
            try:
                labels = parse_labels(m.group(2) or "")
            except ValueError as e:
                problems.append(f"line {number}: {e}")
                continue
            self.samples.append((m.group(1), labels, m.group(3)))
        if problems:
            fatal("the test cannot read the captured exposition:\n  " + "\n  ".join(problems))

    def family_of(self, sample_name):
        """The typed family a sample name belongs to, or None."""
        if sample_name in self.types:
            return sample_name
        for suffix, kinds in (("_sum", ("summary", "histogram")), ("_count", ("summary", "histogram")),
                              ("_bucket", ("histogram",))):
            if sample_name.endswith(suffix):
                base = sample_name[: -len(suffix)]
                if self.types.get(base) in kinds:
                    return base
        return None

    def series_names(self, family):
        return sorted({name for name, _, _ in self.samples if self.family_of(name) == family})

    def value(self, name, labels):
        for n, l, v in self.samples:
            if n == name and l == labels:
                return float(v)
        return None


def series_key(name, labels):
    return (name, tuple(sorted(labels.items())))


def target_health(prom, require_up):
    """The target's health and last error are what show a rejected scrape (its samples are still
    counted), so they come before anything else. Returns True when the target has been scraped."""
    target = prom.target()
    if target is None or target["health"] == "unknown":
        if require_up:
            fatal(f"the service's target was never scraped: {target}")
        return False
    if target["health"] != "up" or target["lastError"] != "":
        fatal(f"target {target['scrapeUrl']}: health {target['health']!r}, "
              f"lastError {target['lastError']!r}")
    return True


def wait_scrapes(prom, since, count, seconds):
    """Waits until Prometheus holds `count` scrapes of the service taken after `since`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        now = time.time()
        window = math.floor(now - since)
        if window >= 1:
            result = prom.query(f'count_over_time(up{{job="service"}}[{window}s])', now)
            if result and result[0][1] >= count:
                target_health(prom, require_up=True)
                return now
        time.sleep(0.25)
    fatal(f"fewer than {count} scrapes in {seconds} s")


# ---------------------------------------------------------------------------------------------
# The checks.


def check_zero_scrape_errors(prom, expo, started, at):
    window = math.ceil(at - started) + 2
    scrapes = prom.scalar_of(f'count_over_time(up{{job="service"}}[{window}s])', at)
    lowest_up = prom.scalar_of(f'min_over_time(up{{job="service"}}[{window}s])', at)
    expect(lowest_up == 1, f"up fell to {lowest_up} during the test")
    samples = len(expo.samples)
    for series in ("scrape_samples_scraped", "scrape_samples_post_metric_relabeling"):
        lo = prom.scalar_of(f'min_over_time({series}{{job="service"}}[{window}s])', at)
        hi = prom.scalar_of(f'max_over_time({series}{{job="service"}}[{window}s])', at)
        expect(lo == samples and hi == samples,
               f"{series} ranged {lo}..{hi} over the test; the capture has {samples} samples")

    own = {f.name: f for f in text_string_to_metric_families(prom.raw("/metrics"))}
    nonzero = []
    for name in PROMETHEUS_ERROR_COUNTERS:
        family = own.get(name[: -len("_total")]) or own.get(name)
        if family is None:
            fail(f"Prometheus no longer exposes {name}; the check of rejected scrapes is blind")
            continue
        nonzero += [f"{s.name}{s.labels} {s.value}" for s in family.samples if s.value != 0]
    expect(not nonzero, f"Prometheus counted rejected scrapes or samples: {nonzero}")
    note(f"scrapes of the service: {scrapes:.0f}, every one up with {samples} samples; "
         f"Prometheus's {len(PROMETHEUS_ERROR_COUNTERS)} error counters all 0")


def check_prometheus_log(workdir):
    """Prometheus still runs, so any warning or error it logged so far is about this test."""
    with open(os.path.join(workdir, "prometheus.log"), encoding="utf-8", errors="replace") as f:
        noisy = [l.rstrip() for l in f if "level=warn" in l or "level=error" in l]
    expect(not noisy, "Prometheus logged:\n  " + "\n  ".join(noisy))


def check_ingested(prom, expo, at):
    """Every family, and every series of the capture, is in Prometheus, and nothing else is."""
    ingested = 0
    for family, word in expo.families:
        names = expo.series_names(family)
        ok = expect(names, f"family {family} has a # TYPE line but no sample")
        for name in names:
            want = sum(1 for n, _, _ in expo.samples if n == name)
            got = prom.query(f'count({{__name__="{name}",job="service"}})', at)
            got = int(got[0][1]) if got else 0
            ok = expect(got == want, f"{family}: Prometheus has {got} series {name}, the capture "
                        f"{want}") and ok
        ingested += ok
    note(f"families ingested: {ingested} of {len(expo.families)}")

    stored = prom.api("/api/v1/series", {"match[]": '{job="service"}', "start": f"{at - 3600:.3f}",
                                         "end": f"{at:.3f}"})
    got = set()
    for labels in stored:
        name = labels.pop("__name__")
        labels.pop("job")
        labels.pop("instance")
        if name not in SYNTHETIC_SERIES:
            got.add(series_key(name, labels))
    want = {series_key(n, l) for n, l, _ in expo.samples}
    expect(got == want, f"series in Prometheus but not in the capture: {sorted(got - want)}; "
           f"in the capture but not in Prometheus: {sorted(want - got)}")

    # Metadata: the type word each family got in its # TYPE line, and the empty help text.
    metadata = prom.api("/api/v1/metadata")
    expect(set(metadata) == set(expo.types),
           f"metadata families differ: extra {sorted(set(metadata) - set(expo.types))}, "
           f"missing {sorted(set(expo.types) - set(metadata))}")
    agree = 0
    for family, word in expo.families:
        entries = metadata.get(family, [])
        types = {e["type"] for e in entries}
        helps = {e["help"] for e in entries}
        if expect(types == {word} and helps == {""},
                  f"metadata of {family}: types {types}, help {helps}; want {{{word!r}}}, {{''}}"):
            agree += 1
    note(f"metadata API: {agree} of {len(expo.families)} families with the exposition's type word")


def check_request_values(prom, expo, sent_before, sent, before_at, at):
    expect(prom.scalar_of('requests_total{job="service"}', before_at) == sent_before,
           f"requests_total before the second batch is not {sent_before}")
    expect(prom.scalar_of('requests_total{job="service"}', at) == sent,
           f"requests_total is not {sent}")
    labels = ",".join(f'{k}="{v}"' for k, v in SUMMARY_LABELS.items())
    count = prom.scalar_of(f"{SUMMARY}_count{{{labels}}}", at)
    expect(count == sent, f"{SUMMARY}_count is {count}, want {sent}")
    total = prom.scalar_of(f"{SUMMARY}_sum{{{labels}}}", at)
    captured_sum = expo.value(f"{SUMMARY}_sum", SUMMARY_LABELS)
    expect(total == captured_sum and total is not None and 0 < total < sent * 10,
           f"{SUMMARY}_sum is {total}; the capture says {captured_sum}")
    quantiles = {}
    for metric, value in prom.query(f"{SUMMARY}{{{labels}}}", at):
        quantiles[metric.get("quantile")] = value
    expect(sorted(quantiles, key=float) == QUANTILES,
           f"quantile series {sorted(quantiles)}, want {QUANTILES}")
    previous = 0.0
    for q in QUANTILES:
        value = quantiles.get(q)
        captured = expo.value(SUMMARY, {**SUMMARY_LABELS, "quantile": q})
        expect(value is not None and value == captured and previous <= value and
               (total is None or value <= total),
               f"quantile {q}: Prometheus {value}, capture {captured}, previous quantile {previous}")
        previous = value if value is not None else previous
    start = expo.value("process_start_time_seconds", {})
    expect(prom.scalar_of('process_start_time_seconds{job="service"}', at) == start,
           f"process_start_time_seconds differs from the capture's {start}")
    note(f"requests_total {sent_before} then {sent}; summary count {count:.0f}, sum {total}, "
         f"quantiles {[quantiles.get(q) for q in QUANTILES]}")


def check_second_parser(expo, sent):
    """prometheus_client reads the same capture into the same families, types and values."""
    families = list(text_string_to_metric_families(expo.text))
    parsed = []
    values = {}
    read = 0
    for f in families:
        family = f.name
        # The client names a counter family without its _total, as OpenMetrics does.
        if f.type == "counter" and f.name + "_total" in expo.types:
            family = f.name + "_total"
        parsed.append((family, f.type))
        for s in f.samples:
            values[series_key(s.name, s.labels)] = s.value
            read += 1
    expect(parsed == expo.families,
           "prometheus_client's families differ from the # TYPE lines:\n  parsed "
           f"{parsed}\n  typed  {expo.families}")
    want = {series_key(n, l): float(v) for n, l, v in expo.samples}
    differ = [k for k in set(want) | set(values)
              if k not in want or k not in values or
              not (want[k] == values[k] or (math.isnan(want[k]) and math.isnan(values[k])))]
    expect(not differ and read == len(expo.samples),
           f"prometheus_client's samples differ from the capture at {sorted(differ)}")
    requests = values.get(series_key("requests_total", {}))
    count = values.get(series_key(f"{SUMMARY}_count", SUMMARY_LABELS))
    expect(requests == sent and count == sent,
           f"prometheus_client reads requests_total {requests}, {SUMMARY}_count {count}; "
           f"want {sent}")
    agree = sum(1 for f in expo.families if f in parsed)
    note(f"prometheus_client: {agree} of {len(expo.families)} families with the same type "
         f"({len(parsed) - agree} more of its own), "
         f"{read - len(differ)} of {len(expo.samples)} samples with the same value")


def check_promtool(expo, workdir):
    capture = os.path.join(workdir, "exposition.txt")
    with open(capture, "rb") as f:
        run = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True,
                             text=True, timeout=20)
    findings = [l for l in (run.stdout + run.stderr).splitlines() if l.strip()]
    want = [f"{family} {NO_HELP}" for family, _ in expo.families]
    want += [f"{name} {TOTAL_ON_GAUGE}" for name in IO_GAUGES]
    want += [f"{name} {COUNT_ON_GAUGE}" for name in COUNT_GAUGES]
    extra = sorted(set(findings) - set(want))
    missing = sorted(set(want) - set(findings))
    expect(not extra and not missing and len(findings) == len(want) and run.returncode != 0,
           f"promtool check metrics (exit {run.returncode}): unexpected findings {extra}; "
           f"expected but absent {missing}")
    note(f"promtool check metrics: exit {run.returncode}, {len(findings)} findings: "
         f"{sum(NO_HELP in l for l in findings)} '{NO_HELP}', "
         f"{sum(TOTAL_ON_GAUGE in l for l in findings)} '_total' on a gauge, "
         f"{sum(COUNT_ON_GAUGE in l for l in findings)} '_count' on a gauge, {len(extra)} other")


def check_readme(prom, expo, readme, workdir, sent_after, at):
    section = readme_section(readme)
    # The scrape configuration: the first indented block of the section.
    config = first_indented_block(section)
    expect("scrape_configs:" in config, "the README's section shows no scrape configuration")
    path = os.path.join(workdir, "readme-prometheus.yml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(config + "\n")
    run = subprocess.run(["promtool", "check", "config", path], capture_output=True, text=True,
                         timeout=20)
    expect(run.returncode == 0, f"promtool check config on the README's configuration: "
           f"{run.stdout}{run.stderr}")

    page = os.sysconf("SC_PAGE_SIZE")
    with open("/proc/meminfo") as f:
        mem_total = int(re.search(r"MemTotal:\s+(\d+) kB", f.read()).group(1)) * 1024
    cpus = os.cpu_count() or 1
    rss = expo.value("process_resident_memory_bytes", {})
    p99 = expo.value(SUMMARY, {**SUMMARY_LABELS, "quantile": "0.99"})
    # Each README query with what a sane answer is here. The counter grew by `sent_after` within
    # the last minute, so its rate is at least that over 60 s; extrapolation to the window's ends
    # with at least four scrapes inside it can add less than three quarters of that.
    sane = {
        "rate(requests_total[1m])":
            lambda v: sent_after / 60 * (1 - 1e-9) <= v <= 2 * sent_after / 60,
        'requests_duration_seconds{quantile="0.99"}': lambda v: v == p99 and 0 < v < 10,
        "rate(process_cpu_seconds_total[1m])": lambda v: 0 <= v <= 2 * cpus,
        "process_resident_memory_bytes":
            lambda v: v % page == 0 and 1 << 20 <= v <= mem_total and rss / 4 <= v <= rss * 4,
    }
    queries = [q.strip() for q in re.findall(r"^\|[^|\n]*\|\s*`([^`]+)`\s*\|\s*$", section, re.M)]
    expect(sorted(queries) == sorted(sane),
           f"the README's queries {queries} are not the ones this test runs {sorted(sane)}")
    for query in queries:
        if query not in sane:
            continue
        value = prom.scalar_of(query, at)
        expect(value is not None and math.isfinite(value) and sane[query](value),
               f"README query {query} gave {value}")
        note(f"README query {query} = {value}")


def check(args):
    """With Prometheus started after the first batch of requests: wait for its first scrapes,
    send a second batch while it scrapes, capture the exposition, wait for further scrapes, then
    hold the capture against Prometheus, promtool, prometheus_client and the README."""
    prom = Prometheus(args.prometheus_port, args.service_port)

    deadline = time.monotonic() + WAIT_FIRST_SCRAPE_S
    prom.wait_ready(WAIT_FIRST_SCRAPE_S)
    while not target_health(prom, require_up=False):
        if time.monotonic() > deadline:
            target_health(prom, require_up=True)
        time.sleep(0.25)
    note("target up, lastError empty")

    before_at = wait_scrapes(prom, args.prometheus_started, SCRAPES_PER_PHASE, WAIT_SCRAPES_S)
    sent_after = 30
    send(args.service_port, sent_after)
    sent = args.sent_before + sent_after
    sent_at = time.time()
    text = fetch_exposition(args.service_port)
    with open(os.path.join(args.workdir, "exposition.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    expo = Exposition(text)
    untyped = sorted({name for name, _, _ in expo.samples if expo.family_of(name) is None})
    expect(not untyped, f"samples without a # TYPE line for their family: {untyped}")
    for family, word in REQUIRED_FAMILIES.items():
        expect(expo.types.get(family) == word,
               f"the capture types {family} {expo.types.get(family)!r}, want {word!r}")
    at = wait_scrapes(prom, sent_at, SCRAPES_PER_PHASE, WAIT_SCRAPES_S)

    target_health(prom, require_up=True)
    check_zero_scrape_errors(prom, expo, args.prometheus_started, at)
    check_ingested(prom, expo, at)
    check_request_values(prom, expo, args.sent_before, sent, before_at, at)
    check_second_parser(expo, sent)
    check_promtool(expo, args.workdir)
    check_readme(prom, expo, args.readme, args.workdir, sent_after, at)
    check_prometheus_log(args.workdir)
    target_health(prom, require_up=True)
    if failures:
        fatal(f"{len(failures)} check(s) failed")
    note("all Prometheus checks passed")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("send")
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p = sub.add_parser("check")
    p.add_argument("--service-port", type=int, required=True)
    p.add_argument("--prometheus-port", type=int, required=True)
    p.add_argument("--sent-before", type=int, required=True)
    p.add_argument("--prometheus-started", type=float, required=True)
    p.add_argument("--readme", required=True)
    p.add_argument("--workdir", required=True)
    args = parser.parse_args()
    if args.command == "send":
        send(args.port, args.count)
    else:
        check(args)


if __name__ == "__main__":
    main()
