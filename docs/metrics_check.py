#!/usr/bin/env python3
"""Holds docs/metrics.md to the exposition of a real binary.

  metrics_check.py SERVICE_BINARY [REFERENCE]

Starts the binary (run it inside tools/in-netns: it binds port 8080 on every address), sends one
request to /hello, takes one scrape, stops it, and compares the families of its "# TYPE" lines with the reference's tables.
Fails when the service writes a family the reference does not list, or with another type, or
when the reference marks a family "always", "jemalloc" or "counted new" and the service does not
write it (give it the release binary, which has jemalloc and the counting operator new). Families
marked "pressure files" are checked when written and otherwise named as absent.
"""
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

ROW = re.compile(r"^\| `([a-z_:][a-z0-9_:]*)` \| (counter|gauge|summary|histogram) \| [^|]+ \| "
                 r"(always|after a request|jemalloc|counted new|pressure files) \|")
REQUIRED = {"always", "after a request", "jemalloc", "counted new"}


def reference_families(path):
    families = {}
    for line in open(path, encoding="utf-8"):
        match = ROW.match(line)
        if match:
            name, kind, present = match.groups()
            if name in families:
                raise SystemExit(f"FAIL: {path} lists {name} twice")
            families[name] = (kind, present)
    return families


def scrape(binary):
    service = subprocess.Popen([binary], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:8080/hello", timeout=2) as answer:
                    answer.read()
                break
            except OSError:
                if time.monotonic() > deadline or service.poll() is not None:
                    raise SystemExit("FAIL: the service did not answer on port 8080")
                time.sleep(0.05)  # polls for the listener, bounded by the deadline
        with urllib.request.urlopen("http://127.0.0.1:8080/metrics", timeout=5) as answer:
            return answer.read().decode()
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=10)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    reference = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(__file__), "metrics.md")
    listed = reference_families(reference)
    written = {}
    for line in scrape(argv[1]).splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            written[name] = kind
    problems = []
    for name, kind in written.items():
        if name not in listed:
            problems.append(f"the service writes {name} ({kind}), which {reference} does not list")
        elif listed[name][0] != kind:
            problems.append(f"{name} is a {kind}; {reference} says {listed[name][0]}")
    absent = []
    for name, (kind, present) in listed.items():
        if name in written:
            continue
        if present in REQUIRED:
            problems.append(f"{reference} lists {name} ({present}), which the service does not write")
        else:
            absent.append(name)
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"PASS: {len(written)} families written, all listed; {len(listed)} listed"
          + (f"; absent here ({listed[absent[0]][1]}): {', '.join(absent)}" if absent else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
