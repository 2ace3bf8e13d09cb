#!/usr/bin/python3
"""Fail-over between two Prometheus replicas holding the same data ("full"): Scopegate sends
to A (--prometheus-url) and, when A refuses, resets, stays silent past the answer timeout or
answers 502/503/504, once to B (--prometheus-fallback-url); the replica that failed is avoided
for a back-off of 10 s.

Under a steady load of confined instant and range queries (GET and form POST, two projects,
a few client threads), A is killed (SIGKILL), restarted on the same port and data, then B is
frozen (SIGSTOP) while A is still in its back-off and continued (SIGCONT). Every answer must be
200 and equal, byte for byte, to the answer of a replica asked directly with the confined
query; the internal listener's counters must show each step (A avoided while in back-off even
once it is up again, the frozen B given up after the answer timeout, the primary serving alone
once both are healthy), and /-/ready must stay 200 while one replica is up. With both
replicas down the client gets the 500 of a single unreachable Prometheus and /-/ready 503.

What the freeze costs (the longest query latency during it, the queries that waited) is
printed.

Usage: failover_test.py SCOPEGATE_BINARY [unittest arguments]
"""

import collections
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import END  # noqa: E402

ANSWER_TIMEOUT = 2  # --prometheus-answer-timeout, seconds
BACKOFF = 10  # how long Scopegate avoids a replica that failed, seconds
CLIENTS = 3
PAUSE = 0.01  # each client's pause between two queries

# The schedule, in seconds.
BASELINE = 4  # both replicas up
DOWN = 3  # A killed, before its restart
AVOIDED = 2  # A up again but in its back-off, before B freezes
FREEZE = 6  # B stopped
HEALED = 10  # both healthy, A's back-off over

WAITED = ANSWER_TIMEOUT / 2  # a query slower than this waited for the frozen replica

SESSIONS = [
    {"token": "tok-p1", "document": {"project_id": "p1"}},
    {"token": "tok-p2", "document": {"project_id": "p2"}},
]
PROJECTS = [("tok-p1", "p1"), ("tok-p2", "p2")]

INSTANT = {"time": str(END)}
RANGE = {"start": str(END - 3600), "end": str(END), "step": "60"}

# (path, method, evaluation parameters, the client's query, the query confined to project %s)
CASES = [
    ("/api/v1/query", "GET", INSTANT, "up", 'up{project_id="%s"}'),
    ("/api/v1/query", "POST", INSTANT, "sum by (job) (rate(http_requests_total[5m]))",
     'sum by (job) (rate(http_requests_total{project_id="%s"}[5m]))'),
    ("/api/v1/query", "GET", INSTANT, 'topk(2, node_memory_usage_bytes{job="api"})',
     'topk(2, node_memory_usage_bytes{job="api",project_id="%s"})'),
    ("/api/v1/query_range", "GET", RANGE, "sum by (job) (rate(http_requests_total[5m]))",
     'sum by (job) (rate(http_requests_total{project_id="%s"}[5m]))'),
    ("/api/v1/query_range", "POST", RANGE, "avg_over_time(temperature_celsius[10m])",
     'avg_over_time(temperature_celsius{project_id="%s"}[10m])'),
]

PROMETHEUS_SH = os.path.join(harness.SCRIPTS, "prometheus.sh")


def sleep_until(t):
    delay = t - time.monotonic()
    if delay > 0:
        time.sleep(delay)


class Replica(harness.Prometheus):
    """A Prometheus over the "full" data set in a directory of its own, which the test kills,
    restarts on the same port and data, freezes and continues by its PID."""

    def __init__(self, h, name):
        super().__init__(0, os.path.join(h.dir, "replica-" + name), "full")
        h._register(self._stop)
        for _ in range(3):
            self.port = harness.free_port()
            failure = self._start()
            if failure is None:
                return
        raise RuntimeError("replica %s did not start: %s" % (name, failure))

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _start(self):
        r = subprocess.run([PROMETHEUS_SH, "start", self.dir, str(self.port), "full"],
                           capture_output=True, text=True)
        return None if r.returncode == 0 else r.stderr

    def _stop(self):
        self.resume()
        subprocess.run([PROMETHEUS_SH, "stop", self.dir], check=False)

    def pid(self):
        """The PID of this replica's Prometheus, or None when it does not run."""
        try:
            with open(os.path.join(self.dir, "prometheus.pid")) as f:
                pid = int(f.read())
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, ValueError):
            return None
        mine = os.path.basename(argv[0]) == b"prometheus" and any(
            a == ("--storage.tsdb.path=%s/tsdb" % self.dir).encode() for a in argv)
        return pid if mine and state != "Z" else None

    def _signal(self, sig):
        pid = self.pid()
        if pid is None:
            raise AssertionError("replica on %d does not run" % self.port)
        os.kill(pid, sig)
        return time.monotonic()

    def kill(self):
        """SIGKILL; returns once nothing listens on the port any more."""
        t = self._signal(signal.SIGKILL)
        deadline = t + 10
        while self.pid() is not None or self._listening():
            if time.monotonic() > deadline:
                raise AssertionError("killed replica on %d is still there" % self.port)
            time.sleep(0.01)
        return t

    def restart(self):
        failure = self._start()
        if failure is not None:
            raise AssertionError("replica did not restart on %d: %s" % (self.port, failure))
        return time.monotonic()

    def freeze(self):
        return self._signal(signal.SIGSTOP)

    def resume(self):
        pid = self.pid()
        if pid is not None:
            os.kill(pid, signal.SIGCONT)
        return time.monotonic()

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False


def start_gateway(h, backend, urls, name):
    """Scopegate with the given backend URLs (primary, then fallback) and its internal
    listener; returns the gateway and the internal listener's port."""
    last = None
    for _ in range(3):
        internal = harness.free_port()
        flags = ["--prometheus-url=" + urls[0],
                 "--prometheus-answer-timeout=%d" % ANSWER_TIMEOUT,
                 "--internal-listen-address=127.0.0.1:%d" % internal]
        if len(urls) > 1:
            flags.append("--prometheus-fallback-url=" + urls[1])
        try:
            gw = h.scopegate(None, backend=backend, flags=flags, name=name)
        except RuntimeError as e:  # the internal port was taken meanwhile
            last = e
            continue
        deadline = time.monotonic() + 10
        while True:
            try:
                if harness.request(internal, "GET", "/-/healthy", timeout=2).status == 200:
                    return gw, internal
            except OSError:
                pass
            if time.monotonic() > deadline or gw.proc.poll() is not None:
                raise RuntimeError("internal listener of %s not up; log:\n%s"
                                   % (name, harness._tail(gw.log_path)))
            time.sleep(0.02)
    raise last


_SAMPLE = re.compile(r"^(scopegate_backend_requests_total|scopegate_backend_failovers_total)"
                     r"(?:\{([^}]*)\})?\s+(\S+)\s*$")


def backend_counts(internal):
    """{(backend, outcome): n, "failovers": n} from the internal listener's /metrics."""
    r = harness.request(internal, "GET", "/metrics", timeout=10)
    assert r.status == 200, r
    counts = collections.Counter()
    for line in r.body.decode().splitlines():
        m = _SAMPLE.match(line)
        if not m:
            continue
        if m.group(1) == "scopegate_backend_failovers_total":
            counts["failovers"] += float(m.group(3))
        else:
            labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2) or ""))
            counts[(labels.get("backend"), labels.get("outcome"))] += float(m.group(3))
    return counts


def ready(internal):
    return harness.request(internal, "GET", "/-/ready", timeout=5).status


class Query:
    """One query of one project: how it is sent to Scopegate and the answer it must get."""

    def __init__(self, case, token, project):
        self.path, self.method, evaluation, self.client_query, confined = case
        self.token, self.project = token, project
        self.params = dict(evaluation, query=self.client_query)
        self.confined = dict(evaluation, query=confined % project)
        self.expected = None

    def send(self, port, timeout=30):
        headers = {"X-Auth-Token": self.token}
        if self.method == "POST":
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            body = urllib.parse.urlencode(self.params, quote_via=urllib.parse.quote).encode()
            return harness.request(port, "POST", self.path, headers, body, timeout)
        return harness.request(port, "GET", harness.target(self.path, self.params), headers,
                               timeout=timeout)

    def __repr__(self):
        return "%s %s %r as %s" % (self.method, self.path, self.client_query, self.project)


def queries():
    return [Query(c, token, project) for c in CASES for token, project in PROJECTS]


Record = collections.namedtuple("Record", "query start end status error")


class Load:
    """CLIENTS threads sending the queries in turn, and one thread polling /-/ready."""

    def __init__(self, port, internal, work):
        self.port, self.internal, self.work = port, internal, work
        self.records = []  # Record, appended by the clients
        self.ready = []  # (sent, received, status or the exception's text)
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._client, args=(i,)) for i in range(CLIENTS)]
        self.threads.append(threading.Thread(target=self._probe))

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)

    def _client(self, index):
        i = index * len(self.work) // CLIENTS
        while not self.stopping.is_set():
            q = self.work[i % len(self.work)]
            i += 1
            start = time.monotonic()
            status, error = None, None
            try:
                r = q.send(self.port)
                status = r.status
                if r.body != q.expected:
                    error = "answer differs: %r" % (r.body[:300],)
            except Exception as e:  # a failure of this query, not of the client
                error = repr(e)
            self.records.append(Record(q, start, time.monotonic(), status, error))
            self.stopping.wait(PAUSE)

    def _probe(self):
        while not self.stopping.is_set():
            sent = time.monotonic()
            try:
                status = ready(self.internal)
            except Exception as e:
                status = repr(e)
            self.ready.append((sent, time.monotonic(), status))
            self.stopping.wait(0.05)


class FailoverTest(harness.ServersTestCase):
    name = "failover"

    @classmethod
    def start(cls, h):
        cls.a = Replica(h, "a")
        cls.b = Replica(h, "b")
        cls.backend = h.session_backend({"sessions": SESSIONS})

    def expect(self, work, gw):
        """Fills in each query's expected answer: the replicas asked directly with the
        confined query agree, their answer holds data, differs between the projects, and is
        what Scopegate gives while both replicas are up."""
        for q in work:
            with self.subTest(query=q):
                direct = self.a.get(q.path, q.confined)
                self.assertEqual(direct.status, 200, direct.body)
                self.assertNotEqual(direct.json()["data"]["result"], [])
                self.assertEqual(self.b.get(q.path, q.confined).body, direct.body)
                q.expected = direct.body
                r = q.send(gw.port)
                self.assertEqual((r.status, r.body), (200, q.expected))
        by_case = collections.defaultdict(set)
        for q in work:
            by_case[(q.path, q.method, q.client_query)].add(q.expected)
        self.assertTrue(all(len(answers) == len(PROJECTS) for answers in by_case.values()))

    def ensure_up(self, *replicas):
        for r in replicas:
            r.resume()
            if r.pid() is None:
                r.restart()

    def test_queries_survive_kill_restart_and_freeze(self):
        self.ensure_up(self.a, self.b)
        gw, internal = start_gateway(self.h, self.backend, [self.a.url, self.b.url], "scopegate")
        work = queries()
        self.expect(work, gw)
        counts = {"start": backend_counts(internal)}
        load = Load(gw.port, internal, work)
        t0 = time.monotonic()
        load.start()
        try:
            time.sleep(BASELINE)
            counts["baseline"] = backend_counts(internal)
            t_kill = self.a.kill()
            time.sleep(DOWN)
            counts["down"] = backend_counts(internal)
            t_up = self.a.restart()
            counts["restarted"] = backend_counts(internal)
            # B must still be the first choice when it freezes, with room for the answer
            # timeout to pass inside A's back-off.
            t_freeze_at = t_up + AVOIDED
            self.assertLess(t_freeze_at, t_kill + BACKOFF - ANSWER_TIMEOUT - 1,
                            "A's restart took %.1f s" % (t_up - t_kill - DOWN))
            sleep_until(t_freeze_at)
            counts["avoided"] = backend_counts(internal)
            t_freeze = self.b.freeze()
            time.sleep(FREEZE)
            counts["frozen"] = backend_counts(internal)
            t_cont = self.b.resume()
            sleep_until(max(t_cont + 1, t_kill + BACKOFF + 1.5))
            t_healed = time.monotonic()
            counts["healed"] = backend_counts(internal)
            time.sleep(HEALED)
            counts["end"] = backend_counts(internal)
        finally:
            self.b.resume()
            load.stop()
        t_end = time.monotonic()
        self.assertIsNone(gw.proc.poll(), "Scopegate exited")
        final = backend_counts(internal)

        phases = [("both up", t0), ("A down", t_kill), ("A back, avoided", t_up),
                  ("B frozen", t_freeze), ("B continued", t_cont), ("healed", t_healed)]

        def phase(t):
            return [name for name, since in phases if since <= t][-1]

        records = load.records
        waiters = [r for r in records
                   if r.start < t_cont and r.end > t_freeze and r.end - r.start >= WAITED]
        during_freeze = [r for r in records if r.start < t_cont and r.end > t_freeze]
        longest = max((r.end - r.start for r in during_freeze), default=0.0)
        # The one moment /-/ready may answer 503 with a replica up: when the frozen B gives up
        # on its first query, A's last exchange was its refusal when it was killed, and A has
        # not yet answered the query that fails over to it.
        first_waiter = min(waiters, key=lambda r: r.end, default=None)
        moment = ((first_waiter.start + ANSWER_TIMEOUT - 0.25, first_waiter.end + 0.25)
                  if first_waiter else (0, 0))
        not_ready = [(round(sent - t0, 3), status, sent < moment[1] and received > moment[0])
                     for sent, received, status in load.ready if status != 200]
        lines = ["%d queries from %d clients in %.1f s (A killed at %.1f s, up again at %.1f s,"
                 " B frozen at %.1f s for %.1f s)"
                 % (len(records), CLIENTS, t_end - t0, t_kill - t0, t_up - t0, t_freeze - t0,
                    t_cont - t_freeze)]
        for name, since in phases:
            mine = [r.end - r.start for r in records if phase(r.start) == name]
            if mine:
                lines.append("  %-16s %4d queries, longest %6.3f s" % (name, len(mine), max(mine)))
        lines.append("freeze of B: %d queries waited (over %.1f s), longest %.3f s; "
                     "%d queries overlapped the freeze"
                     % (len(waiters), WAITED, longest, len(during_freeze)))
        lines.append("counters at the end: %s"
                     % ", ".join("%s=%d" % ("/".join(k) if isinstance(k, tuple) else k, v)
                                 for k, v in sorted(final.items(), key=str)))
        lines.append("/-/ready: %d probes; not 200 (at, answer, in that moment): %s"
                     % (len(load.ready), not_ready))
        print("\n".join(lines))
        sys.stdout.flush()

        # Every query answered as a replica answers its confined form.
        bad = [r for r in records if r.status != 200 or r.error]
        self.assertEqual(
            bad, [], "%d of %d queries failed, first: %s" % (len(bad), len(records), "; ".join(
                "%s at %.2f s (%s) took %.2f s: %s %s" % (r.query, r.start - t0, phase(r.start),
                                                          r.end - r.start, r.status, r.error)
                for r in bad[:5])))
        self.assertTrue(all(any(phase(r.start) == name for r in records) for name, _ in phases),
                        "a phase without queries")

        def delta(a, b, key):
            return counts[b][key] - counts[a][key]

        fallback = [("fallback", o) for o in ("answered", "failed", "canceled")]
        with self.subTest("both up: the primary alone serves"):
            self.assertGreater(delta("start", "baseline", ("primary", "answered")), 0)
            for key in fallback + ["failovers"]:
                self.assertEqual(counts["baseline"][key], 0, key)
        with self.subTest("A killed: its queries fail over to B"):
            self.assertGreater(delta("baseline", "down", ("primary", "failed")), 0)
            self.assertGreater(delta("baseline", "down", "failovers"), 0)
            self.assertGreater(delta("baseline", "down", ("fallback", "answered")), 0)
        with self.subTest("A restarted: avoided until its back-off ends"):
            for outcome in ("answered", "failed"):
                self.assertEqual(delta("restarted", "avoided", ("primary", outcome)), 0, outcome)
            self.assertGreater(delta("restarted", "avoided", ("fallback", "answered")), 0)
        with self.subTest("B frozen: given up after the answer timeout, A answers"):
            self.assertGreater(delta("avoided", "frozen", ("fallback", "failed")), 0)
            self.assertGreater(delta("avoided", "frozen", "failovers"), 0)
            self.assertGreater(delta("avoided", "frozen", ("primary", "answered")), 0)
            self.assertGreater(len(waiters), 0)
            # Nobody waited for the continue: the answer timeout gave up on B first.
            self.assertLess(longest, FREEZE - 1)
        with self.subTest("both healthy: the primary alone serves again"):
            self.assertGreater(delta("healed", "end", ("primary", "answered")), 0)
            for key in fallback + ["failovers"]:
                self.assertEqual(delta("healed", "end", key), 0, key)
        with self.subTest("every query answered once, no exchange counted as the client's"):
            answered = final[("primary", "answered")] + final[("fallback", "answered")]
            self.assertEqual(answered, len(work) + len(records))
            self.assertEqual(final[("primary", "canceled")] + final[("fallback", "canceled")], 0)

        # /-/ready stays 200: one replica was up all along.
        self.assertEqual([p for p in not_ready if not p[2]], [])
        self.assertGreater(len(load.ready), (t_end - t0) * 5)

    def test_both_replicas_down(self):
        self.ensure_up(self.a, self.b)
        gw, internal = start_gateway(self.h, self.backend, [self.a.url, self.b.url], "both-down")
        single, _ = start_gateway(self.h, self.backend, [self.a.url], "single")
        work = queries()
        self.assertEqual(ready(internal), 200)  # neither replica tried yet
        try:
            self.a.kill()
            self.b.kill()
            for q in work[:4]:
                with self.subTest(query=q):
                    r = q.send(gw.port)
                    today = q.send(single.port)
                    self.assertEqual(today.status, 500)
                    self.assertEqual((r.status, r.body), (today.status, today.body))
            self.assertEqual(ready(internal), 503)
            counts = backend_counts(internal)
            self.assertGreater(counts[("primary", "failed")], 0)
            self.assertGreater(counts[("fallback", "failed")], 0)

            # With both in their back-off, a query is still tried: once A is back, it answers.
            self.a.restart()
            q = work[0]
            r = q.send(gw.port)
            self.assertEqual((r.status, r.body), (200, self.a.get(q.path, q.confined).body))
            self.assertEqual(ready(internal), 200)
        finally:
            self.ensure_up(self.a, self.b)


if __name__ == "__main__":
    sys.exit(harness.run_tests(__doc__))
