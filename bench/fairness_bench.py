#!/usr/bin/python3
"""What a quiet project sees while another floods the shared Prometheus.

A real Prometheus over the test data of several projects. Project p2 sends a light instant
query (sum by (job) (up)) one at a time; its latency is measured alone, then while project p1
keeps FAIRNESS_FLOOD (40) heavy range queries in flight (a subquery of fine resolution over two
hours). Both go through Scopegate with "project-fairness" off, through Scopegate with it on
(--project-max-concurrent-queries=1), and straight to Prometheus. For each path it prints p2's
p50 and p99 alone and under the flood, the ratio of the p99s, p2's failures, and p1's answers by
status, and writes them with the machine's details to bench/fairness_results.txt
(FAIRNESS_RESULTS). FAIRNESS_SECONDS (10) is the length of each measurement.

    Usage: fairness_bench.py BINARY   (make bench-fairness)
"""

import collections
import os
import platform
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

SECONDS = float(os.environ.get("FAIRNESS_SECONDS", "10"))
FLOOD = int(os.environ.get("FAIRNESS_FLOOD", "40"))
RESULTS = os.environ.get("FAIRNESS_RESULTS", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "fairness_results.txt"))
QUIET = {"query": "sum by (job) (up)", "time": str(harness.END)}
HEAVY = {"query": "sum(rate(http_requests_total[5m:1s]))", "start": str(harness.END - 7200),
         "end": str(harness.END), "step": "15"}
TOKENS = {"p1": "tok-noisy", "p2": "tok-quiet"}


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def quiet_run(endpoint, headers, until):
    """p2's latencies (ms) and failures, one query at a time until `until`."""
    latencies, failures = [], collections.Counter()
    while time.monotonic() < until:
        t0 = time.monotonic()
        r = endpoint.get("/api/v1/query", QUIET, headers=headers)
        if r.status == 200:
            latencies.append((time.monotonic() - t0) * 1000)
        else:
            failures[r.status] += 1
    return latencies, failures


def flood(endpoint, headers, stop, statuses, lock):
    while not stop.is_set():
        try:
            r = endpoint.get("/api/v1/query_range", HEAVY, headers=headers)
            status = r.status
        except OSError as e:
            status = type(e).__name__
        with lock:
            statuses[status] += 1
        if status == 429:
            time.sleep(0.05)  # as a client that honours Retry-After a little


def measure(name, endpoint, quiet_headers, noisy_headers):
    alone, alone_failures = quiet_run(endpoint, quiet_headers, time.monotonic() + SECONDS)
    stop, lock, statuses = threading.Event(), threading.Lock(), collections.Counter()
    threads = [threading.Thread(target=flood, args=(endpoint, noisy_headers, stop, statuses, lock))
               for _ in range(FLOOD)]
    for t in threads:
        t.start()
    time.sleep(1)  # the flood fills Prometheus first
    loaded, loaded_failures = quiet_run(endpoint, quiet_headers, time.monotonic() + SECONDS)
    stop.set()
    for t in threads:
        t.join()
    row = {
        "path": name,
        "alone": (percentile(alone, 50), percentile(alone, 99), len(alone)),
        "flood": (percentile(loaded, 50), percentile(loaded, 99), len(loaded)),
        "failures": dict(alone_failures + loaded_failures),
        "noisy": dict(statuses),
    }
    row["ratio"] = row["flood"][1] / row["alone"][1]
    return row


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = []
    with harness.Harness(sys.argv[1], name="fairness") as h:
        prom = h.prometheus("full")
        backend = h.session_backend({"sessions": [
            {"token": TOKENS["p1"], "document": {"project_id": "p1"}},
            {"token": TOKENS["p2"], "document": {"project_id": "p2"}}]})
        auth = {p: {"X-Auth-Token": t} for p, t in TOKENS.items()}
        off = h.scopegate(prom, backend=backend, name="off")
        on = h.scopegate(prom, backend=backend, name="on", flags=[
            "--enable-feature=project-fairness",
            "--project-max-concurrent-queries=1"])
        rows.append(measure("Scopegate, project-fairness off", off, auth["p2"], auth["p1"]))
        rows.append(measure("Scopegate, project-fairness on", on, auth["p2"], auth["p1"]))
        rows.append(measure("straight to Prometheus", prom, {}, {}))

    lines = ["# fairness_bench.py, %s, %s, %d cores, %s" % (
        time.strftime("%Y-%m-%d %H:%M:%S"), platform.node(), os.cpu_count(),
        subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True,
                       text=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()),
             "# quiet p2: %s, one at a time; noisy p1: %d x %s over 2 h, step 15 s; %d s each" % (
                 QUIET["query"], FLOOD, HEAVY["query"], SECONDS),
             "%-34s %20s %20s %7s %10s  %s" % ("path", "alone p50/p99 ms", "flood p50/p99 ms",
                                               "ratio", "failures", "noisy answers by status")]
    for r in rows:
        lines.append("%-34s %9.2f / %8.2f %9.2f / %8.2f %6.1fx %10s  %s" % (
            r["path"], r["alone"][0], r["alone"][1], r["flood"][0], r["flood"][1], r["ratio"],
            sum(r["failures"].values()), r["noisy"]))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(RESULTS, "w") as f:
        f.write(text)
    on = rows[1]
    return 0 if not on["failures"] and set(on["noisy"]) <= {200, 429} else 1


if __name__ == "__main__":
    sys.exit(main())
