#!/usr/bin/python3
"""The pressure families read live from a real control group.

Run it through tools/in-cgroup (as root): the test and everything it starts are in a fresh child
cgroup v2 group whose pressure files sit under /sys/fs/cgroup, in a private network namespace.
Busy processes pinned to one core make the group wait for CPU while the service runs, and one
that syncs a file over and over makes it wait for I/O (on a real disk); memory stays at 0. The test
reads the group's cpu.pressure, io.pressure and memory.pressure around the service's start (the
service takes its baseline in between) and around one scrape, and checks that each of the six
process_pressure_* values is inside the bracket those readings give:

    (scrape_before - start_after) / 1e6  <=  value  <=  (scrape_after - start_before) / 1e6

Then it moves the running service, with two of the busy processes, into a fresh sibling group
(GROUP.moved beside the group, which tools/in-cgroup removes with it), as a supervisor may, and
scrapes again and again (paced): each value restarts at most once and then never falls, never
exceeds the new group's own total, and is nowhere near 2^64 microseconds; the cpu waiting value
grows again after its restart; and the service logs one INFO line for each pressure file.

Usage: tools/in-cgroup --prefix pressure-e2e cmd/pressure_e2e_test.py SERVICE_BINARY
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from prometheus_api import fail, failures, fatal, fetch_exposition, wait_port  # noqa: E402

PORT = 8080
# The six families in the order the block writes them, each with its file and line.
FAMILIES = [
    ("process_pressure_cpu_waiting_seconds_total", "cpu", "some"),
    ("process_pressure_cpu_stalled_seconds_total", "cpu", "full"),
    ("process_pressure_io_waiting_seconds_total", "io", "some"),
    ("process_pressure_io_stalled_seconds_total", "io", "full"),
    ("process_pressure_memory_waiting_seconds_total", "memory", "some"),
    ("process_pressure_memory_stalled_seconds_total", "memory", "full"),
]
# The family that always comes right before them.
BEFORE = "process_io_storage_written_bytes_total"
BUSY = 3
# Every busy process ends by itself after this long, whatever happens to the test.
BUSY_SECONDS = 20
# Time the stalls have to grow before the service starts (so that a value which ignored the
# baseline would be far outside its bracket), and between the start and the scrape.
PRE_STALL_SECONDS = 0.5
STALL_SECONDS = 1.0
# After the move: at least MOVED_MIN_SCRAPES scrapes, and on until the cpu waiting value grew
# four times after its restart, at most this many and for at most this long, one every
# MOVED_PACE_SECONDS. The kernel weighs each reading's
# new stall time by the whole clock ticks it spans, so a group read every millisecond or so
# gains nothing: the scrapes are paced to let ticks pass between readings.
MOVED_MIN_SCRAPES = 20
MOVED_SCRAPES = 200
MOVED_SECONDS = 10.0
MOVED_PACE_SECONDS = 0.02
# Far below 2^64 microseconds (1.8e13 s), far above anything a test run can stall.
WRAPPED_SECONDS = 1e9

def die_with_parent():
    """Runs in each child before exec: SIGKILL when the test goes, however it goes."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def own_group():
    """The group directory the 0:: line of /proc/self/cgroup names, as the service finds it."""
    with open("/proc/self/cgroup", encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^0::(\S+)$", text, re.M)
    if not m:
        fatal(f"no cgroup v2 line in /proc/self/cgroup: {text!r}")
    return "/sys/fs/cgroup" + m.group(1).rstrip("/")


# "some avg10=0.00 avg60=0.00 avg300=0.00 total=11734"
def read_totals(group):
    totals = {}
    for resource in ("cpu", "io", "memory"):
        path = f"{group}/{resource}.pressure"
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for kind in ("some", "full"):
            m = re.search(rf"^{kind} .* total=(\d+)$", text, re.M)
            if not m:
                fatal(f"no '{kind}' total in {path}: {text!r}")
            totals[(resource, kind)] = int(m.group(1))
    return totals


def check_preconditions(group):
    missing = [p for p in ("/proc/pressure/cpu", "/proc/pressure/io", "/proc/pressure/memory")
               if not os.path.exists(p)]
    if missing:
        fatal(f"this kernel has no pressure accounting ({', '.join(missing)} missing): it needs "
              "CONFIG_PSI and no psi=0 on its command line, so the pressure families cannot be "
              "tested live here")
    if os.environ.get("CGROUP_DIR", "").rstrip("/") != group:
        fatal(f"/proc/self/cgroup names {group}, but CGROUP_DIR is {os.environ.get('CGROUP_DIR')!r}:"
              " run this through tools/in-cgroup")
    for resource in ("cpu", "io", "memory"):
        if not os.path.exists(f"{group}/{resource}.pressure"):
            fatal(f"the group {group} has no {resource}.pressure although the kernel has "
                  "pressure accounting")


def start_busy(cpu, scratch):
    """BUSY processes spinning on one core (CPU waits), and one writing and syncing a page to
    a file in `scratch` over and over (I/O waits, where that is a real disk). The spinners have
    the idle scheduling class: they wait for each other, which is the stall the group shows, but
    give the core up to any other task, so that tests running beside this one keep their time."""
    spin = f"import time\nend = time.monotonic() + {BUSY_SECONDS}\nwhile time.monotonic() < end: pass"
    sync = (f"import os, sys, time\nfd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)\n"
            f"end = time.monotonic() + {BUSY_SECONDS}\n"
            f"while time.monotonic() < end: os.pwrite(fd, bytes(4096), 0); os.fsync(fd)")

    def pinned():
        die_with_parent()
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))

    spinners = [subprocess.Popen([sys.executable, "-c", spin], preexec_fn=pinned)
                for _ in range(BUSY)]
    writer = subprocess.Popen([sys.executable, "-c", sync, os.path.join(scratch, "sync")],
                              preexec_fn=die_with_parent)
    return spinners + [writer]


def pressure_tail(text):
    """The six families with their values, from the last lines of the exposition; checks that
    they are there, in order, each after its own HELP and TYPE lines, right after BEFORE."""
    lines = text.rstrip("\n").split("\n")
    tail = lines[-3 * len(FAMILIES):]
    if len(lines) < 3 * len(FAMILIES) + 1 or not lines[-3 * len(FAMILIES) - 1].startswith(BEFORE + " "):
        fatal(f"the pressure lines do not follow {BEFORE}; the exposition ends with:\n"
              + "\n".join(lines[-3 * len(FAMILIES) - 3:]))
    values = {}
    for i, (name, _, _) in enumerate(FAMILIES):
        help_line, type_line, sample = tail[3 * i:3 * i + 3]
        m = re.fullmatch(re.escape(name) + r" (\S+)", sample)
        if help_line != f"# HELP {name}" or type_line != f"# TYPE {name} counter" or not m:
            fatal(f"{name}: expected its HELP, TYPE and sample lines in place, got "
                  f"{[help_line, type_line, sample]}")
        values[name] = float(m.group(1))
    return values


def move_into(group, pid):
    with open(f"{group}/cgroup.procs", "w", encoding="utf-8") as f:
        f.write(str(pid))


def check_move(service, spinners, sibling, before):
    """Moves the service and two spinners into the fresh group `sibling` and checks the scrapes
    after."""
    os.mkdir(sibling)
    for p in [service] + spinners[:2]:
        move_into(sibling, p.pid)
    # A move between groups may give a task the new group's whole CPU set (the cpuset
    # controller does): pinned again, the two spinners wait for each other there.
    cpu = os.sched_getaffinity(spinners[2].pid)
    for p in spinners[:2]:
        os.sched_setaffinity(p.pid, cpu)
    with open(f"/proc/{service.pid}/cgroup", encoding="utf-8") as f:
        if f"0::{sibling[len('/sys/fs/cgroup'):]}\n" not in f.read():
            fatal(f"the service did not move into {sibling}")
    print(f"moved the service into {sibling}", flush=True)

    series = {name: [before[name]] for name, _, _ in FAMILIES}
    cpu_waiting = FAMILIES[0][0]
    deadline = time.monotonic() + MOVED_SECONDS
    for _ in range(MOVED_SCRAPES):
        values = pressure_tail(fetch_exposition(PORT))
        own = read_totals(sibling)
        for name, resource, kind in FAMILIES:
            value = values[name]
            series[name].append(value)
            if value >= WRAPPED_SECONDS:
                fail(f"{name} = {value!r} after the move: a wrapped counter")
            if value > own[(resource, kind)] / 1e6:
                fail(f"{name} = {value!r} exceeds the new group's own total "
                     f"{own[(resource, kind)] / 1e6!r} s")
        restart = min(range(len(series[cpu_waiting])), key=lambda i: series[cpu_waiting][i])
        grown = len(set(series[cpu_waiting][restart:])) >= 5
        if (grown and len(series[cpu_waiting]) > MOVED_MIN_SCRAPES) or time.monotonic() > deadline:
            break
        time.sleep(MOVED_PACE_SECONDS)
    for name, values in series.items():
        falls = [i for i in range(1, len(values)) if values[i] < values[i - 1]]
        print(f"{name}: {len(values) - 1} scrapes after the move, from {values[0]!r} to "
              f"{values[-1]!r}, {len(falls)} restart(s)", flush=True)
        if len(falls) > 1:
            fail(f"{name} restarted {len(falls)} times after one move: {values}")
    waiting = series[cpu_waiting]
    if len(set(waiting[waiting.index(min(waiting)):])) < 5:
        with open(f"{sibling}/cgroup.procs", encoding="utf-8") as f:
            procs = f.read().split()
        fail(f"{cpu_waiting} did not grow after its restart within {MOVED_SECONDS} s: "
             f"{waiting}; processes in {sibling}: {procs}; its totals: {read_totals(sibling)}")


def remove_sibling(sibling):
    """Removes the sibling group once its processes are gone, retrying for at most 5 s."""
    deadline = time.monotonic() + 5
    while os.path.isdir(sibling):
        try:
            os.rmdir(sibling)
        except OSError as e:
            if time.monotonic() > deadline:
                fail(f"cannot remove {sibling}: {e}")
                return
            time.sleep(0.05)


def check_reset_lines(stderr, sibling):
    lines = [l for l in stderr.splitlines() if "INFO: metrics: " in l and "pressure" in l]
    for resource in ("cpu", "io", "memory"):
        path = f'"{sibling}/{resource}.pressure"'
        mine = [l for l in lines if path in l]
        if len(mine) != 1 or not re.search(r"\d\d:\d\d:\d\d INFO: metrics: ", mine[0]):
            fail(f"want one INFO line for {path} after the move, got {mine}")


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        fatal("usage: pressure_e2e_test.py SERVICE_BINARY (run through tools/in-cgroup)")
    binary = sys.argv[1]
    group = own_group()
    check_preconditions(group)
    print(f"group {group}", flush=True)

    # The busy processes share the last core this test may use; the service is not pinned.
    cpu = max(os.sched_getaffinity(0))
    # Beside the binary, on the build tree's disk: /tmp may be a memory file system.
    scratch = tempfile.TemporaryDirectory(prefix="pressure-e2e.", dir=os.path.dirname(binary))
    busy = start_busy(cpu, scratch.name)
    service = None
    sibling = None
    log = tempfile.TemporaryFile(mode="w+", encoding="utf-8")
    try:
        time.sleep(PRE_STALL_SECONDS)
        start_before = read_totals(group)
        if start_before[("cpu", "some")] == 0:
            fatal(f"{BUSY} busy processes on CPU {cpu} made no CPU wait in the group within "
                  f"{PRE_STALL_SECONDS} s")
        service = subprocess.Popen([binary], stderr=log, preexec_fn=die_with_parent)
        wait_port(PORT, 10)
        start_after = read_totals(group)

        with open(f"/proc/{service.pid}/cgroup", encoding="utf-8") as f:
            service_group = f.read()
        if not re.search(rf"^0::{re.escape(group[len('/sys/fs/cgroup'):])}$", service_group, re.M):
            fatal(f"the service is not in {group}: {service_group!r}")

        time.sleep(STALL_SECONDS)
        scrape_before = read_totals(group)
        text = fetch_exposition(PORT)
        scrape_after = read_totals(group)

        values = pressure_tail(text)
        for name, resource, kind in FAMILIES:
            key = (resource, kind)
            low_us = scrape_before[key] - start_after[key]
            high_us = scrape_after[key] - start_before[key]
            value = values[name]
            inside = low_us / 1e6 <= value <= high_us / 1e6
            print(f"{name} = {value!r}: bracket [{low_us / 1e6!r}, {high_us / 1e6!r}] s "
                  f"({'inside' if inside else 'OUTSIDE'})", flush=True)
            if not inside:
                fail(f"{name} = {value!r} is outside [{low_us / 1e6!r}, {high_us / 1e6!r}]")
        if scrape_before[("cpu", "some")] - start_after[("cpu", "some")] <= 0:
            fail("no CPU wait in the group between the service's start and the scrape")

        sibling = group + ".moved"
        check_move(service, busy[:BUSY], sibling, values)

        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=10)
        if status != 0:
            fail(f"the service exited with status {status} after SIGTERM, want 0")
    finally:
        for p in busy + ([service] if service else []):
            if p.poll() is None:
                p.kill()
                p.wait()
        if sibling:
            remove_sibling(sibling)
        scratch.cleanup()
    log.seek(0)
    stderr = log.read()
    for message in ("disable exposing PSI metrics", "cannot expose PSI metrics"):
        if message in stderr:
            fail(f"the service logged {message!r}: {stderr!r}")
    if sibling:
        check_reset_lines(stderr, sibling)
    if failures:
        print("---- the service's standard error ----\n" + stderr, flush=True)
        fatal(f"{len(failures)} check(s) failed")
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
