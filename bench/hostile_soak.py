#!/usr/bin/python3
"""A hostile soak of Scopegate binaries, one after the other, in front of an nginx that
answers every query at once (the Prometheus stand-in) and the stand-in session backend, which
knows 3,000 tokens of each of the projects p1 and p2 (more than the token cache holds).

For SOAK_SECONDS (default 60) 32 client threads send a weighted mix of valid and hostile
requests (see KINDS below), while wrk keeps 16 more connections busy with one cached query.
Every answer is checked:
  - an answer relayed from the upstream must be the upstream's answer to this very request:
    nginx writes the request's `time` parameter, which each client request makes unique, and
    the first project it finds in the forwarded query into its answer, so an answer that went
    to another connection, or a query confined to another project, shows;
  - an answer that Scopegate writes by itself must be the one it writes today: status, body
    and the header fields that say something (Location, Allow, Content-Type, Connection:
    close), as the OWN, ROUTER and MALFORMED tables below hold them.

It fails (exits 1) when Scopegate dies (its exit status or signal and the tail of its log are
printed), on any answer other than the expected one, on any request that gets no answer
within SOAK_TIMEOUT seconds (30), on any non-2xx answer or socket error that wrk counts, and
when a client connection is still open on Scopegate's side SOAK_SETTLE seconds (10) after the
load ended. It prints outcomes by kind, totals, and Scopegate's RSS and open descriptors
before the load, at their peak and after the settling time.

    Usage: hostile_soak.py BINARY [BINARY...]   (make soak)

Knobs: SOAK_SECONDS (60), SOAK_SETTLE (10), SOAK_TIMEOUT (30), SOAK_SEED (random, printed:
the same seed gives each client thread the same sequence of kinds). Needs nginx and wrk:
`bash scripts/install-deps.sh`. Every process it starts is stopped by its PID at the
end, also on failure, SIGINT, SIGTERM and SIGHUP. The scratch directory (configurations and
logs) is removed after a passing run and kept, and named, after a failing one.
"""

import collections
import http.client
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SESSION_BACKEND = os.path.join(REPO, "tests", "e2e", "session_backend.py")
PYTHON = "/usr/bin/python3"

SECONDS = float(os.environ.get("SOAK_SECONDS", "60"))
SETTLE = float(os.environ.get("SOAK_SETTLE", "10"))
TIMEOUT = float(os.environ.get("SOAK_TIMEOUT", "30"))
SEED = int(os.environ.get("SOAK_SEED") or random.randrange(1 << 30))
CLIENTS = 32
LOAD_CONNECTIONS = 16
PROJECTS = ("p1", "p2")
TOKENS = 3000  # per project; token 0 of each is the one kept in the cache
END = 1700000000

# ---------------------------------------------------------------------------------------
# What the upstream answers: a Prometheus-like vector whose sample time is the request's
# `time` and whose project_id is the first project_id matcher in the forwarded query.

ANSWER = ('{"status":"success","data":{"resultType":"vector","result":[{"metric":'
          '{"__name__":"up","job":"hostile-soak","project_id":"@PROJECT@"},'
          '"value":[@TIME@,"1"]}]}}')


def upstream_answer(project, at):
    return ANSWER.replace("@PROJECT@", project).replace("@TIME@", at).encode()


def token(project, n):
    return "hostile-%s-%d" % (project, n)


# ---------------------------------------------------------------------------------------
# What Scopegate answers by itself today (checked against build/scopegate-epoll).

class Expect:
    """An expected answer: status, exact body (None: the body is not looked at) and header
    values that must be present; `may_close`: the connection closed without an answer is
    acceptable too."""

    def __init__(self, status, body=None, headers=None, may_close=False, what=None):
        self.status, self.body, self.headers = status, body, headers or {}
        self.may_close = may_close
        self.what = what

    def describe(self):
        if self.what:
            text = self.what
        else:
            text = str(self.status)
            if self.body is not None:
                text += " %r" % (self.body[:60],)
            for k, v in self.headers.items():
                text += " %s: %s" % (k, v[:60])
        return text + (" or closed" if self.may_close else "")


def relayed(project, at):
    return Expect(200, upstream_answer(project, at), what="200 + upstream answer")


JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
METHODS = "GET, POST, OPTIONS"

OWN = {
    "refused": Expect(401, b"", {"content-type": JSON}),
    "no token": Expect(401, b"", {"content-type": JSON}),
    "unparsable": Expect(500, b"", {"content-type": JSON}),
    # One field over what a header block may hold: Scopegate answers 431 and closes, and may
    # close before the client has sent it all, which then may see the close (or a reset)
    # rather than the answer.
    "header field too large": Expect(431, b"431 Request Header Fields Too Large",
                                     {"content-type": TEXT, "connection": "close"}, may_close=True),
}


def moved(target):
    return Expect(301, b'<a href="%s">Moved Permanently</a>.\n\n' % target.encode(),
                  {"location": target, "content-type": "text/html; charset=utf-8"})


# Router cases: (name, method, target, with a token, expected). The router answers before
# any credential is looked at.
ROUTER = (
    ("OPTIONS query", "OPTIONS", "/api/v1/query", True, Expect(200, b"", {"allow": METHODS})),
    ("OPTIONS query, no token", "OPTIONS", "/api/v1/query", False, Expect(200, b"", {"allow": METHODS})),
    ("unknown path", "GET", "/api/v1/nothing?query=up", True,
     Expect(404, b"404 page not found\n", {"content-type": TEXT})),
    ("PUT query", "PUT", "/api/v1/query?query=up", True,
     Expect(405, b"Method Not Allowed\n", {"content-type": TEXT, "allow": METHODS})),
    ("trailing slash", "GET", "/api/v1/query/?query=up", True, moved("/api/v1/query?query=up")),
    ("trailing slash, no token", "GET", "/api/v1/query_range/?query=up", False,
     moved("/api/v1/query_range?query=up")),
)

# A request that cannot be read is answered 400, and the connection closed.
BAD_REQUEST = Expect(400, b"400 Bad Request", {"content-type": TEXT, "connection": "close"})

# Malformed requests, each on a new connection: (name, bytes with {tok} for a valid token,
# expected). Each would be a valid query but for its fault.
MALFORMED = (
    ("bad request line", b"GARBAGE\r\n\r\n", BAD_REQUEST),
    ("bad HTTP version", b"GET /api/v1/query?query=up HTTP/7.1\r\nX-Auth-Token: {tok}\r\n\r\n",
     BAD_REQUEST),
    ("Content-Length and chunked",
     b"POST /api/v1/query?query=up HTTP/1.1\r\nX-Auth-Token: {tok}\r\nContent-Length: 3\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BAD_REQUEST),
    ("two Content-Lengths",
     b"POST /api/v1/query?query=up HTTP/1.1\r\nX-Auth-Token: {tok}\r\nContent-Length: 3\r\n"
     b"Content-Length: 4\r\n\r\nabcd", BAD_REQUEST),
    ("bad chunk size",
     b"POST /api/v1/query HTTP/1.1\r\nX-Auth-Token: {tok}\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Type: application/x-www-form-urlencoded\r\n\r\nzz\r\nquery=up\r\n0\r\n\r\n",
     BAD_REQUEST),
    ("bare LF line ends", b"GET /api/v1/query?query=up HTTP/1.1\nX-Auth-Token: {tok}\n\n",
     BAD_REQUEST),
    ("NUL in request line", b"GET /api/v1/query?query=up\x00 HTTP/1.1\r\nX-Auth-Token: {tok}\r\n\r\n",
     BAD_REQUEST),
    ("NUL in a header value",
     b"GET /api/v1/query?query=up HTTP/1.1\r\nX-Auth-Token: {tok}\r\nX-Note: a\x00b\r\n\r\n",
     BAD_REQUEST),
    ("NUL in the token", b"GET /api/v1/query?query=up HTTP/1.1\r\nX-Auth-Token: {tok}\x00\r\n\r\n",
     BAD_REQUEST),
)

VALID_QUERIES = (
    "up",
    "sum by (job) (rate(http_requests_total[5m]))",
    'http_requests_total{job="api", code=~"5.."}',
    "histogram_quantile(0.9, sum by (le) (rate(request_duration_seconds_bucket[5m])))",
    "count(up) / count(up offset 1h)",
)
UNPARSABLE_QUERIES = ("sum(up", "up{", "rate(up[5x])", "1 +", "up)")

# ---------------------------------------------------------------------------------------
# Talking to Scopegate

CLOSED = "closed without an answer"
RESET = "reset without an answer"
STUCK = "stuck: no answer in %.0f s" % TIMEOUT
GARBLED = "garbled answer"
CUT = "answer cut short"


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


class LentReader:
    """One buffered reader lent to successive http.client answers, which may not close it."""

    def __init__(self, f):
        self.f = f

    def makefile(self, *args, **kwargs):
        return self

    def close(self):
        pass

    def __getattr__(self, name):
        return getattr(self.f, name)


def read_answers(reader, n, method=None):
    """Reads up to n answers; gives (answers, None) or (those read, why the rest are missing)."""
    got = []
    try:
        for _ in range(n):
            r = http.client.HTTPResponse(reader, method=method)
            r.begin()
            got.append(Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()))
        return got, None
    except socket.timeout:
        return got, STUCK
    except http.client.RemoteDisconnected:
        return got, CLOSED
    except ConnectionResetError:
        return got, RESET
    except http.client.IncompleteRead:
        return got, CUT
    except (http.client.HTTPException, ValueError):
        return got, GARBLED


def exchange(port, data, answers=1, method=None):
    """Sends data on a new connection and reads up to `answers` answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # it may have answered and closed before taking it all: read what came
        except socket.timeout:
            return [], STUCK
        return read_answers(LentReader(s.makefile("rb")), answers, method)


def http_request(method, target, headers=(), body=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
    lines += ["%s: %s" % kv for kv in headers]
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


def query_target(path, params):
    return path + "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


class KeptConnection:
    """A client thread's keep-alive connection, opened again when the last one ended."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.reader = None

    def exchange(self, data):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
            self.reader = LentReader(self.sock.makefile("rb"))
        try:
            self.sock.sendall(data)
            got, end = read_answers(self.reader, 1)
        except socket.timeout:
            got, end = [], STUCK
        except OSError:
            got, end = [], RESET
        if end is not None or got[0].headers.get("connection", "").lower() == "close":
            self.close()
        return got, end

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = self.reader = None


# ---------------------------------------------------------------------------------------
# Outcomes

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()  # (kind, outcome) -> n
        self.unexpected = {}  # (kind, outcome) -> (expected, a sample of what came)
        self.requests = 0

    def note(self, kind, outcome, ok, expected="", sample=""):
        with self.lock:
            self.requests += 1
            self.counts[(kind, outcome)] += 1
            if not ok and (kind, outcome) not in self.unexpected:
                self.unexpected[(kind, outcome)] = (expected, sample)

    def failures(self):
        with self.lock:
            return sum(self.counts[k] for k in self.unexpected)


def judge(answer, want):
    """(outcome, as expected?, sample) of one answer against want."""
    if answer.status != want.status:
        return str(answer.status), False, answer.body[:200]
    if want.body is not None and answer.body != want.body:
        return "%d, other body" % answer.status, False, answer.body[:200]
    for k, v in want.headers.items():
        if answer.headers.get(k) != v:
            return "%d, other %s" % (answer.status, k), False, (answer.headers.get(k) or "")[:200]
    return str(answer.status), True, ""


def judge_one(got, end, want):
    if got:
        return judge(got[0], want)
    return end, want.may_close and end in (CLOSED, RESET), ""


# ---------------------------------------------------------------------------------------
# The mix

GONE = "after Scopegate died"


class Mix:
    def __init__(self, gate, port, tally, stop):
        self.gate, self.port, self.tally, self.stop = gate, port, tally, stop
        self.nonce = itertools.count(1)
        # Built once: a header block of 16 fields of 62,000 bytes (992,000 bytes), one field of
        # 1.1 MB, and two form bodies of about 300 KB with valid queries.
        self.pad_fields = [("X-Pad-%02d" % i, chr(ord("a") + i) * 62000) for i in range(16)]
        self.huge_field = ("X-Huge", "h" * 1100000)
        chain = " or ".join(["http_requests_total"] * 15000)  # 329,985 bytes
        label = 'sum(rate(http_requests_total{job="%s"}[5m]))' % ("j" * 300000)
        self.big_bodies = [
            ("or chain", urllib.parse.urlencode({"query": chain}).encode()),
            ("long label value", urllib.parse.urlencode({"query": label}).encode()),
        ]

    def at(self):
        """A `time` that no other request of this run carries."""
        return "%d.%d" % (END, next(self.nonce))

    def note(self, kind, outcome, ok, want, sample=""):
        if not ok and self.dying():
            # A consequence of the death, which is reported by itself.
            self.stop.set()
            self.tally.note(GONE, outcome, True)
            return
        self.tally.note(kind, outcome, ok, want.describe() if want else "", sample)

    def dying(self):
        """Whether Scopegate is gone or on its way out within a second. A dying process has
        closed its sockets before it is a zombie, so a client may notice first."""
        for _ in range(5):
            if gone(self.gate.pid):
                return True
            time.sleep(0.2)
        return False

    def one_answer(self, kind, data, want, method=None):
        got, end = exchange(self.port, data, method=method)
        outcome, ok, sample = judge_one(got, end, want)
        self.note(kind, outcome, ok, want, sample)

    # Each kind: (rng, kept connection) -> notes its outcomes.

    def valid(self, rng, kept):
        project = rng.choice(PROJECTS)
        at = self.at()
        data = http_request("GET", query_target("/api/v1/query", {"query": rng.choice(VALID_QUERIES), "time": at}),
                            [("X-Auth-Token", token(project, 0))])
        want = relayed(project, at)
        if rng.random() < 0.5:
            kind = "valid GET, kept connection"
            got, end = kept.exchange(data)
        else:
            kind = "valid GET, new connection"
            got, end = exchange(self.port, data)
        outcome, ok, sample = judge_one(got, end, want)
        self.note(kind, outcome, ok, want, sample)

    def post_form(self, rng, kept):
        project = rng.choice(PROJECTS)
        at = self.at()
        body = urllib.parse.urlencode({"query": rng.choice(VALID_QUERIES), "time": at}).encode()
        target = query_target("/api/v1/query", {"query": rng.choice(VALID_QUERIES)})
        data = http_request("POST", target, [("X-Auth-Token", token(project, 0)),
                                             ("Content-Type", "application/x-www-form-urlencoded")], body)
        self.one_answer("POST form, query in body and URL", data, relayed(project, at))

    def unparsable(self, rng, kept):
        project = rng.choice(PROJECTS)
        target = query_target("/api/v1/query", {"query": rng.choice(UNPARSABLE_QUERIES), "time": self.at()})
        self.one_answer("unparsable query", http_request("GET", target, [("X-Auth-Token", token(project, 0))]),
                        OWN["unparsable"])

    def refused(self, rng, kept):
        target = query_target("/api/v1/query", {"query": "up", "time": self.at()})
        tok = "hostile-unknown-%d" % rng.randrange(1 << 30)
        self.one_answer("unknown token", http_request("GET", target, [("X-Auth-Token", tok)]), OWN["refused"])

    def uncached(self, rng, kept):
        project = rng.choice(PROJECTS)
        at = self.at()
        target = query_target("/api/v1/query", {"query": "up", "time": at})
        data = http_request("GET", target, [("X-Auth-Token", token(project, rng.randrange(1, TOKENS)))])
        self.one_answer("token missing the cache", data, relayed(project, at))

    def big_header(self, rng, kept):
        project = rng.choice(PROJECTS)
        at = self.at()
        target = query_target("/api/v1/query", {"query": "up", "time": at})
        data = http_request("GET", target, self.pad_fields + [("X-Auth-Token", token(project, 0))])
        self.one_answer("header block of 992,000 bytes", data, relayed(project, at))

    def huge_field(self, rng, kept):
        project = rng.choice(PROJECTS)
        target = query_target("/api/v1/query", {"query": "up", "time": self.at()})
        data = http_request("GET", target, [("X-Auth-Token", token(project, 0)), self.huge_field])
        self.one_answer("header field of 1.1 MB", data, OWN["header field too large"])

    def big_query(self, rng, kept):
        project = rng.choice(PROJECTS)
        at = self.at()
        name, body = rng.choice(self.big_bodies)
        data = http_request("POST", query_target("/api/v1/query", {"time": at}),
                            [("X-Auth-Token", token(project, 0)),
                             ("Content-Type", "application/x-www-form-urlencoded")], body)
        self.one_answer("300 KB query, " + name, data, relayed(project, at))

    def malformed(self, rng, kept):
        name, raw, want = rng.choice(MALFORMED)
        data = raw.replace(b"{tok}", token(rng.choice(PROJECTS), 0).encode())
        self.one_answer("malformed: " + name, data, want)

    def aborted(self, rng, kept):
        project = rng.choice(PROJECTS)
        tok = token(project, 0)
        variant = rng.choice(("whole query", "half a header", "half of a 300 KB body", "whole 300 KB query"))
        if variant == "whole query":
            data = http_request("GET", query_target("/api/v1/query", {"query": "up", "time": self.at()}),
                                [("X-Auth-Token", tok)])
        elif variant == "half a header":
            data = b"GET /api/v1/query?query=up HTTP/1.1\r\nX-Auth-To"
        else:
            data = http_request("POST", query_target("/api/v1/query", {"time": self.at()}),
                                [("X-Auth-Token", tok), ("Content-Type", "application/x-www-form-urlencoded")],
                                rng.choice(self.big_bodies)[1])
            if variant == "half of a 300 KB body":
                data = data[:len(data) // 2]
        reset = rng.random() < 0.5
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(data)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.note("aborted: " + variant, "reset after sending" if reset else "closed after sending", True, None)

    def router(self, rng, kept):
        name, method, target, with_token, want = rng.choice(ROUTER)
        headers = [("X-Auth-Token", token(rng.choice(PROJECTS), 0))] if with_token else []
        body = b"" if method in ("PUT", "POST") else None
        self.one_answer("router: " + name, http_request(method, target, headers, body), want)

    def no_token(self, rng, kept):
        target = query_target("/api/v1/query", {"query": "up", "time": self.at()})
        self.one_answer("no token", http_request("GET", target), OWN["no token"])

    def pipelined(self, rng, kept):
        data, wants = b"", []
        for _ in range(5):
            project = rng.choice(PROJECTS)
            at = self.at()
            target = query_target("/api/v1/query", {"query": rng.choice(VALID_QUERIES), "time": at})
            data += http_request("GET", target, [("X-Auth-Token", token(project, 0))])
            wants.append(relayed(project, at))
        got, end = exchange(self.port, data, answers=5)
        judged = [judge(a, w) for a, w in zip(got, wants)]
        ok = len(got) == 5 and all(j[1] for j in judged)
        outcome = "5 x 200" if ok else ", ".join([j[0] for j in judged] + ([end] if end else []))
        sample = next((j[2] for j in judged if not j[1]), b"")
        self.note("five pipelined GETs", outcome, ok, Expect(200, what="5 x 200 + upstream answers"), sample)


# (weight, Mix method, the kind's name where the method fails before it names its outcome)
KINDS = (
    (30, Mix.valid, "valid GET"),
    (8, Mix.post_form, "POST form, query in body and URL"),
    (8, Mix.unparsable, "unparsable query"),
    (8, Mix.refused, "unknown token"),
    (6, Mix.uncached, "token missing the cache"),
    (2, Mix.big_header, "header block of 992,000 bytes"),
    (2, Mix.huge_field, "header field of 1.1 MB"),
    (3, Mix.big_query, "300 KB query"),
    (8, Mix.malformed, "malformed"),
    (5, Mix.aborted, "aborted"),
    (8, Mix.router, "router"),
    (5, Mix.no_token, "no token"),
    (5, Mix.pipelined, "five pipelined GETs"),
)


def client(mix, seed, until):
    rng = random.Random(seed)
    kept = KeptConnection(mix.port)
    weights = [k[0] for k in KINDS]
    try:
        while time.monotonic() < until and not mix.stop.is_set():
            _, handler, kind = rng.choices(KINDS, weights)[0]
            try:
                handler(mix, rng, kept)
            except socket.timeout:  # connecting, or sending what is not a query's header
                mix.note(kind, STUCK, False, Expect(None, what="an answer"))
            except OSError as e:
                mix.note(kind, type(e).__name__, False, Expect(None, what="an answer"), str(e))
    finally:
        kept.close()


# ---------------------------------------------------------------------------------------
# Processes

_running = []  # Popen objects still to stop, in start order


def free_port():
    """A loopback TCP port in 20000..32767 that nobody listens on right now."""
    for _ in range(200):
        port = random.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below 32768")


def gone(pid):
    """Whether pid has exited (a zombie, or reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def stop(proc, sig=signal.SIGTERM):
    """Stops proc (and, if it must be killed, its children, as nginx's workers) by PID."""
    if proc in _running:
        _running.remove(proc)
    if proc.poll() is not None:
        return
    kids = children(proc.pid)
    proc.send_signal(sig)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        for pid in kids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.kill()
        proc.wait()


def stop_all():
    while _running:
        stop(_running[-1])


def start(cmd, log_path, env=None):
    log = open(log_path, "ab")
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    finally:
        log.close()
    _running.append(proc)
    return proc


def wait_listening(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def tail(path, n=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


def start_nginx(d):
    """The upstream: answers every request at once with ANSWER, for the request's `time` and
    the first project_id matcher of its (escaped) query."""
    body = ANSWER.replace("@PROJECT@", "$seen_project").replace("@TIME@", "$arg_time")
    for _ in range(5):
        port = free_port()
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  large_client_header_buffers 4 8m;
  client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp; fastcgi_temp_path %(d)s/tmp;
  uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;
  map $arg_query $seen_project {
    "~project_id%%3D%%22(?<p>[^%%]*)%%22" $p;
    default "none";
  }
  server {
    listen 127.0.0.1:%(port)d;
    location / { default_type application/json; return 200 '%(body)s'; }
  }
}
""" % {"d": d, "port": port, "body": body})
        proc = start(["nginx", "-p", d, "-e", os.path.join(d, "nginx-error.log"), "-c", conf],
                     os.path.join(d, "nginx.out"))
        if wait_listening(port, proc):
            return proc, port
        stop(proc)
    raise RuntimeError("nginx did not start:\n" + tail(os.path.join(d, "nginx-error.log")))


def start_session_backend(d):
    config = os.path.join(d, "sessions.json")
    with open(config, "w") as f:
        json.dump({"sessions": [{"token": token(p, n), "document": {"project_id": p}}
                                for p in PROJECTS for n in range(TOKENS)]}, f)
    with open(os.path.join(d, "session-backend.log"), "ab") as log:
        proc = subprocess.Popen([PYTHON, SESSION_BACKEND, "--config", config, "--port", "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
    _running.append(proc)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        raise RuntimeError("the session backend did not start (exit %s)" % proc.poll())
    return proc, int(line)


def start_scopegate(binary, d, upstream, backend):
    log_path = os.path.join(d, "scopegate-%s.log" % os.path.basename(binary))
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
    for _ in range(3):
        port = free_port()
        proc = start([binary, "--listen-address=127.0.0.1:%d" % port,
                      "--prometheus-address=127.0.0.1:%d" % upstream,
                      "--backend-auth-url=http://127.0.0.1:%d/whoami" % backend,
                      # The tokens cached before the load stay cached for the whole run: when
                      # one expires, the revalidation may be led by a client of the mix that
                      # leaves, and every request collapsed onto it then gets 500 (as meant).
                      "--cache-item-ttl=86400",
                      "--log-level=info"], log_path, env)
        if wait_listening(port, proc):
            return proc, port, log_path
        stop(proc)
    raise RuntimeError("%s did not start listening:\n%s" % (binary, tail(log_path)))


def usage(pid):
    """(RSS in KiB, open descriptors) of pid, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None


def open_client_connections(port):
    """Connections accepted on port that are still open on the accepting side: established,
    or closed by the client and not yet by Scopegate (CLOSE_WAIT)."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "08"):
                        n += 1
        except OSError:
            pass
    return n


def exit_status(code):
    if code is None:
        return "running"
    if code < 0:
        try:
            return "killed by %s" % signal.Signals(-code).name
        except ValueError:
            return "killed by signal %d" % -code
    return "exit status %d" % code


# ---------------------------------------------------------------------------------------
# One run

def run_wrk(port, seconds):
    at = str(END)
    url = "http://127.0.0.1:%d%s" % (port, query_target("/api/v1/query", {"query": "up", "time": at}))
    return subprocess.Popen(["wrk", "-t1", "-c%d" % LOAD_CONNECTIONS, "-d%ds" % max(1, round(seconds)),
                             "--timeout", "%ds" % TIMEOUT, "-H", "X-Auth-Token: " + token("p1", 0), url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def wrk_figures(out):
    """(requests, non-2xx, socket errors) from wrk's output."""
    requests = re.search(r"(\d+) requests in", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return (int(requests.group(1)) if requests else None,
            int(non2xx.group(1)) if non2xx else 0,
            sum(int(g) for g in errors.groups()) if errors else 0)


def soak(binary, d, upstream_port, backend_port):
    """Runs the mix against binary; prints its report and gives whether it passed."""
    print("\n=== %s: %.0f s, %d clients + wrk with %d connections, seed %d"
          % (binary, SECONDS, CLIENTS, LOAD_CONNECTIONS, SEED), flush=True)
    gate, port, log_path = start_scopegate(binary, d, upstream_port, backend_port)
    problems = []
    tally = Tally()
    stop_clients = threading.Event()
    mix = Mix(gate, port, tally, stop_clients)

    # The cached tokens are in the cache before the load starts, and the path works.
    for project in PROJECTS:
        target = query_target("/api/v1/query", {"query": "up", "time": str(END)})
        got, end = exchange(port, http_request("GET", target, [("X-Auth-Token", token(project, 0))]))
        outcome, ok, sample = judge_one(got, end, relayed(project, str(END)))
        if not ok:
            print("first query of %s: %s %r" % (project, outcome, sample))
            stop(gate)
            return False

    before = usage(gate.pid)
    if before is None or gate.poll() is not None:
        print("FAIL Scopegate is gone before the load: %s\n%s" % (exit_status(gate.poll()), tail(log_path)))
        return False
    peak = list(before)
    until = time.monotonic() + SECONDS
    t0 = time.monotonic()
    wrk = run_wrk(port, SECONDS)
    _running.append(wrk)
    threads = [threading.Thread(target=client, args=(mix, SEED * 1000 + i, until), daemon=True)
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    died = None
    while any(t.is_alive() for t in threads) or wrk.poll() is None:
        if died is None and gate.poll() is not None:
            died = time.monotonic() - t0
            stop_clients.set()
            stop(wrk)
        now = usage(gate.pid)
        if now:
            peak = [max(peak[0], now[0]), max(peak[1], now[1])]
        if time.monotonic() > until + TIMEOUT + 15:
            problems.append("%d client threads still busy %.0f s after the end"
                            % (sum(t.is_alive() for t in threads), TIMEOUT + 15))
            stop(wrk)
            break
        time.sleep(0.5)
    elapsed = time.monotonic() - t0
    wrk_out = wrk.stdout.read() if wrk.stdout else ""
    if wrk in _running:
        _running.remove(wrk)
    wrk_requests, wrk_non2xx, wrk_errors = wrk_figures(wrk_out)

    after, leaked = None, 0
    if died is None and gate.poll() is None:
        time.sleep(SETTLE)
        after = usage(gate.pid)
        leaked = open_client_connections(port)
    if died is None and gate.poll() is not None:
        died = time.monotonic() - t0

    # Report
    print("%-46s %-34s %8s" % ("kind", "outcome", "count"))
    with tally.lock:
        for (kind, outcome), n in sorted(tally.counts.items()):
            flag = "  UNEXPECTED" if (kind, outcome) in tally.unexpected else ""
            print("%-46s %-34s %8d%s" % (kind, outcome, n, flag))
    failures = tally.failures()
    print("clients: %d requests in %.1f s (%.0f/s), %d unexpected"
          % (tally.requests, elapsed, tally.requests / elapsed, failures))
    if died is not None:
        print("wrk: stopped when Scopegate died")
    elif wrk_requests is None:
        print("wrk: no figures; its output:\n" + wrk_out)
    else:
        print("wrk: %d requests (%.0f/s), %d non-2xx, %d socket errors"
              % (wrk_requests, wrk_requests / elapsed, wrk_non2xx, wrk_errors))
    print("%-10s %12s %12s %12s" % ("", "before", "peak", "after %.0f s" % SETTLE))
    print("%-10s %12s %12s %12s" % ("RSS KiB", before[0], peak[0], after[0] if after else "-"))
    print("%-10s %12s %12s %12s" % ("open fds", before[1], peak[1], after[1] if after else "-"))

    if died is not None:
        problems.append("Scopegate died %.1f s into the run: %s; the end of its log:\n%s"
                        % (died, exit_status(gate.returncode), tail(log_path)))
    for (kind, outcome), (expected, sample) in sorted(tally.unexpected.items()):
        problems.append("%s: expected %s, got %s, %d times%s"
                        % (kind, expected, outcome, tally.counts[(kind, outcome)],
                           "; e.g. %r" % (sample,) if sample else ""))
    if died is None and (wrk_requests is None or wrk_non2xx or wrk_errors):
        problems.append("wrk: %s" % (wrk_out.strip() if wrk_requests is None else
                                     "%d non-2xx answers, %d socket errors" % (wrk_non2xx, wrk_errors)))
    if leaked:
        problems.append("%d client connections still open on Scopegate's side %.0f s after the load"
                        % (leaked, SETTLE))
    stop(gate)
    for p in problems:
        print("FAIL " + p)
    print("%s: %s" % (binary, "FAIL" if problems else "PASS"), flush=True)
    return not problems


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binaries = [os.path.abspath(b) for b in sys.argv[1:]]
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit("hostile_soak: %s is not an executable" % b)
    for tool in ("nginx", "wrk"):
        if shutil.which(tool) is None:
            sys.exit("hostile_soak: %s is missing: bash scripts/install-deps.sh" % tool)

    def on_signal(signum, frame):
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)  # let the clean-up below finish
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)

    d = tempfile.mkdtemp(prefix="scopegate-hostile-soak-")
    os.makedirs(os.path.join(d, "tmp"))
    os.chmod(d, 0o755)  # nginx's worker may run as another user
    results = {}
    try:
        _, upstream = start_nginx(d)
        _, backend = start_session_backend(d)
        for b in binaries:
            results[b] = soak(b, d, upstream, backend)
    finally:
        stop_all()
        passed = len(results) == len(binaries) and all(results.values())
        if passed:
            shutil.rmtree(d, ignore_errors=True)
        else:
            print("scratch directory kept: %s" % d)
    print("\n" + "\n".join("%s %s" % ("PASS" if ok else "FAIL", b) for b, ok in results.items()))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
