"""The end-to-end tests' client of the service and of Prometheus's HTTP API, with their one way
of reporting: fail() records a failed check and goes on, fatal() ends the run, note() says what
was seen. Imported by cmd/prometheus_check.py, cmd/pressure_e2e_test.py,
monitoring/fleet_check.py and monitoring/grafana/dashboard_check.py.

Every network call goes to an address inside the test's private network namespaces (127.0.0.1
unless a host is given) and is bounded by a socket time-out; every wait is bounded by a deadline.
"""

import http.client
import json
import re
import socket
import sys
import time
import urllib.parse
import urllib.request

BANNER = b"Simple Tesvar metrics service"
GREETING = b"Hello!"
# The counted paths the test sends to, with the body each must answer. /foo/bar falls to "/".
COUNTED_PATHS = [("/hello", GREETING), ("/", BANNER), ("/foo/bar", BANNER)]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def expect(condition, message):
    if not condition:
        fail(message)
    return bool(condition)


def fatal(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def note(message):
    print(message, flush=True)


# ---------------------------------------------------------------------------------------------
# The service: raw TCP readiness, counted requests, the exposition.


def wait_port(port, seconds, host="127.0.0.1"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    fatal(f"nothing accepted on {host}:{port} within {seconds} s")


def send(port, count, host="127.0.0.1"):
    """Sends `count` GET requests over one keep-alive connection; each must be answered exactly."""
    conn = http.client.HTTPConnection(host, port, timeout=5)
    try:
        for i in range(count):
            path, body = COUNTED_PATHS[i % len(COUNTED_PATHS)]
            conn.request("GET", path)
            response = conn.getresponse()
            got = response.read()
            if response.status != 200 or got != body:
                fatal(f"GET {path}: status {response.status}, body {got!r}; want 200, {body!r}")
    finally:
        conn.close()


def fetch_exposition(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/metrics")
        response = conn.getresponse()
        text = response.read()
        if response.status != 200:
            fatal(f"GET /metrics: status {response.status}")
        return text.decode("utf-8")
    finally:
        conn.close()


# ---------------------------------------------------------------------------------------------
# Prometheus's HTTP API.


class Prometheus:
    def __init__(self, port, service_port):
        self.base = f"http://127.0.0.1:{port}"
        self.scrape_url = f"http://127.0.0.1:{service_port}/metrics"
        # No proxy from the environment: every address here is this namespace's loopback.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def raw(self, path, params=None):
        url = self.base + path
        if params:
            url += "?" + urllib.parse.urlencode(params, doseq=True)
        with self.opener.open(url, timeout=5) as response:
            return response.read().decode("utf-8")

    def ready(self):
        try:
            self.raw("/-/ready")
            return True
        except OSError:  # refused, or 503 while the storage opens
            return False

    def api(self, path, params=None):
        reply = json.loads(self.raw(path, params))
        if reply.get("status") != "success":
            fatal(f"{path} {params}: {reply}")
        return reply["data"]

    def query(self, expr, at):
        data = self.api("/api/v1/query", {"query": expr, "time": f"{at:.3f}"})
        if data["resultType"] != "vector":
            fatal(f"{expr}: result type {data['resultType']}")
        return [(r["metric"], float(r["value"][1])) for r in data["result"]]

    def scalar_of(self, expr, at):
        """The value of a query that must give exactly one series."""
        result = self.query(expr, at)
        if len(result) != 1:
            fail(f"{expr}: {len(result)} series, want 1: {result}")
            return None
        return result[0][1]

    def target(self):
        targets = self.api("/api/v1/targets")["activeTargets"]
        ours = [t for t in targets if t["scrapeUrl"] == self.scrape_url]
        return ours[0] if ours else None

    def wait_ready(self, seconds):
        """Waits until Prometheus answers /-/ready (its storage is open)."""
        deadline = time.monotonic() + seconds
        while not self.ready():
            if time.monotonic() > deadline:
                fatal(f"Prometheus not ready within {seconds} s")
            time.sleep(0.2)


# ---------------------------------------------------------------------------------------------
# The README's "Observing it" section, which the tests hold against what they see.


def readme_section(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Observing it\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not m:
        fatal(f"{readme} has no '## Observing it' section")
    return m.group(1)


def first_indented_block(text):
    """The first block of lines indented by four spaces (a code block), unindented; "" if none."""
    block = re.search(r"((?:^    .*\n)(?:^    .*\n|^\n)*)", text, re.M)
    return "\n".join(l[4:] for l in block.group(1).splitlines()).strip() + "\n" if block else ""
