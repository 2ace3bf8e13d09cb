#!/usr/bin/python3
"""A bounded soak of the real binary in front of a real Prometheus: several clients send a mix
of requests for SOAK_SECONDS (default 60): valid queries of two projects (cached and uncached
credentials), unparsable queries, refused credentials, malformed framing, requests aborted
before their answer, pipelined pairs, header blocks of almost 1 MiB (and over it), queries with
big answers; halfway through, Prometheus is stopped and started again. Then it waits
SOAK_SETTLE seconds (default 60) with no load.

It reports throughput, outcomes by kind (expected and unexpected statuses), wrong answers (a
series of another project in an answer: must be 0), and Scopegate's RSS and open descriptors
before the load, at their peak, and after the settling time. Exits 1 on any wrong answer.

    Usage: soak.py BINARY   (make soak)
"""

import collections
import json
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from hostile_soak import LentReader  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "60"))
SETTLE = float(os.environ.get("SOAK_SETTLE", "60"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "8"))
PROJECTS = ("p1", "p2")
UNCACHED = 3000  # distinct tokens per project, beyond the default cache of 1000


def token(project, n):
    return "soak-%s-%d" % (project, n)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.outcomes = collections.Counter()  # (kind, status or what happened)
        self.unexpected = collections.Counter()  # kind
        self.wrong = 0
        self.requests = 0

    def note(self, kind, outcome, expected, wrong=False):
        with self.lock:
            self.requests += 1
            self.outcomes[(kind, outcome)] += 1
            if outcome not in expected:
                self.unexpected[kind] += 1
            if wrong:
                self.wrong += 1


def confined(body, project):
    """True when every series in a query answer belongs to `project`."""
    try:
        result = json.loads(body)["data"]["result"]
    except (ValueError, KeyError, TypeError):
        return True  # not a series answer (an error text): nothing to leak
    return all(s.get("metric", {}).get("project_id") == project for s in result)


def raw(port, data, answers=1, timeout=30):
    """Sends bytes on a new connection; gives (status, body) of up to `answers` answers."""
    got = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        f = s.makefile("rb")
        try:
            for _ in range(answers):
                r = harness.http.client.HTTPResponse(LentReader(f))
                r.begin()
                got.append((r.status, r.read()))
        except (harness.http.client.HTTPException, OSError, ValueError):
            pass
    return got


RESTARTING = "500 or 503 while Prometheus restarts"


class Soak:
    def __init__(self, h, gate, prometheus):
        self.h, self.gate, self.prom = h, gate, prometheus
        self.tally = Tally()
        self.prometheus_down = threading.Event()

    def restarting(self, status):
        """Whether `status` is what a query meets while Prometheus restarts: 500 while it is
        down, or its own 503 while it stops or starts."""
        return self.prometheus_down.is_set() and status in (500, 503)

    def query(self, kind, project, tok, params, path="/api/v1/query", expected=(200,)):
        r = self.gate.get(path, params, headers={"X-Auth-Token": tok})
        if self.restarting(r.status) and r.status not in expected:
            self.tally.note(kind, RESTARTING, (RESTARTING,))
            return
        self.tally.note(kind, r.status, expected, wrong=r.status == 200 and not confined(r.body, project))

    def one(self, rng):
        kind = rng.choice(("valid", "cached", "uncached", "unparsable", "refused", "malformed",
                           "aborted", "pipelined", "1 MiB header", "over 1 MiB header",
                           "big answer"))
        project = rng.choice(PROJECTS)
        at = {"time": str(harness.END)}
        if kind in ("valid", "cached"):
            q = rng.choice(("up", "sum by (project_id, job) (rate(http_requests_total[5m]))",
                            '{project_id=~".+"}', '{project_id="p2"} or {project_id="p1"}'))
            self.query(kind, project, token(project, 0), dict(at, query=q))
        elif kind == "uncached":
            self.query(kind, project, token(project, rng.randrange(1, UNCACHED)), dict(at, query="up"))
        elif kind == "unparsable":
            self.query(kind, project, token(project, 0), dict(at, query="sum(up"), expected=(500,))
        elif kind == "refused":
            self.query(kind, project, "no-such-token", dict(at, query="up"), expected=(401,))
        elif kind == "big answer":
            params = {"query": '{project_id=~".+"}', "start": str(harness.END - 86400),
                      "end": str(harness.END), "step": "60"}
            self.query(kind, project, token(project, 0), params, path="/api/v1/query_range")
        elif kind == "malformed":
            got = raw(self.gate.port, b"POST /api/v1/query HTTP/1.1\r\nContent-Length: 3\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            self.tally.note(kind, got[0][0] if got else "no answer", (400,))
        elif kind == "aborted":
            with socket.create_connection(("127.0.0.1", self.gate.port), timeout=30) as s:
                s.sendall(("GET /api/v1/query?query=up HTTP/1.1\r\nX-Auth-Token: %s\r\n\r\n"
                           % token(project, 0)).encode())
            self.tally.note(kind, "closed before the answer", ("closed before the answer",))
        elif kind == "pipelined":
            one = ("GET /api/v1/query?query=up&time=%d HTTP/1.1\r\nX-Auth-Token: %s\r\n\r\n"
                   % (harness.END, token(project, 0))).encode()
            got = raw(self.gate.port, one + one, answers=2)
            wrong = any(status == 200 and not confined(body, project) for status, body in got)
            outcome = "/".join(str(status) for status, _ in got) or "no answer"
            if any(self.restarting(status) for status, _ in got):
                outcome = RESTARTING
            self.tally.note(kind, outcome, ("200/200", RESTARTING), wrong=wrong)
        else:
            pad = 60000 if kind == "1 MiB header" else 65000
            fields = {"X-Pad-%d" % i: "a" * pad for i in range(17)}
            fields["X-Auth-Token"] = token(project, 0)
            expected = (200,) if kind == "1 MiB header" else (431,)
            r = self.gate.get("/api/v1/query", dict(at, query="up"), headers=fields)
            outcome = r.status
            if self.restarting(r.status):
                outcome, expected = RESTARTING, (RESTARTING,)
            self.tally.note(kind, outcome, expected,
                            wrong=r.status == 200 and not confined(r.body, project))

    def client(self, seed, until):
        rng = random.Random(seed)
        while time.monotonic() < until:
            try:
                self.one(rng)
            except OSError as e:
                self.tally.note("connection", type(e).__name__, ())

    def restart_prometheus(self, at):
        time.sleep(at)
        script = os.path.join(harness.SCRIPTS, "prometheus.sh")
        self.prometheus_down.set()
        harness.subprocess.run([script, "stop", self.prom.dir], check=False)
        time.sleep(2)
        harness.subprocess.run([script, "start", self.prom.dir, str(self.prom.port), "full"], check=True)
        time.sleep(1)  # answers already on their way may still fail
        self.prometheus_down.clear()


def usage(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with harness.Harness(sys.argv[1], name="soak") as h:
        prom = h.prometheus("full")
        sessions = [{"token": token(p, n), "document": {"project_id": p}}
                    for p in PROJECTS for n in range(UNCACHED)]
        backend = h.session_backend({"sessions": sessions})
        gate = h.scopegate(prom, backend=backend)
        pid = gate.proc.pid
        soak = Soak(h, gate, prom)
        before = usage(pid)
        peak = list(before)
        until = time.monotonic() + SECONDS
        threads = [threading.Thread(target=soak.client, args=(i, until)) for i in range(CLIENTS)]
        threads.append(threading.Thread(target=soak.restart_prometheus, args=(SECONDS / 2,)))
        t0 = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            rss, fds = usage(pid)
            peak = [max(peak[0], rss), max(peak[1], fds)]
            time.sleep(0.5)
        elapsed = time.monotonic() - t0
        time.sleep(SETTLE)
        after = usage(pid)

        t = soak.tally
        print("%d requests in %.1f s: %.0f requests/s, %d clients" % (
            t.requests, elapsed, t.requests / elapsed, CLIENTS))
        print("%-22s %-36s %8s" % ("kind", "outcome", "count"))
        for (kind, outcome), n in sorted(t.outcomes.items(), key=lambda kv: (kv[0][0], str(kv[0][1]))):
            print("%-22s %-36s %8d" % (kind, outcome, n))
        print("unexpected outcomes by kind: %s" % (dict(t.unexpected) or "none"))
        print("wrong answers: %d" % t.wrong)
        print("%-10s %12s %12s %12s" % ("", "before", "peak", "after %.0f s" % SETTLE))
        print("%-10s %12s %12s %12s" % ("RSS KiB", before[0], peak[0], after[0]))
        print("%-10s %12s %12s %12s" % ("open fds", before[1], peak[1], after[1]))
        return 1 if t.wrong else 0


if __name__ == "__main__":
    sys.exit(main())
