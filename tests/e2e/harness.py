"""End-to-end test harness: real Prometheus, VictoriaMetrics and Keystone, the stand-in session
backend, and the Scopegate binary under test, all on loopback ports below 32768.

Every process started here is stopped by its PID when its Harness closes, at interpreter exit
(atexit) and on SIGTERM/SIGINT, whatever happened in between.

    with Harness(sys.argv[1]) as h:
        full = h.prometheus("full")
        backend = h.session_backend({"sessions": [{"token": "t1", "document": {"project_id": "p1"}}]})
        gw = h.scopegate(prometheus=full, backend=backend)
        r = gw.get("/api/v1/query", {"query": "up", "time": END}, headers={"X-Auth-Token": "t1"})

Set SCOPEGATE_E2E_KEEP=1 to keep the scratch directory (it is kept anyway when a test failed).
"""

import atexit
import base64
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(REPO, "scripts")
PYTHON = "/usr/bin/python3"

# The data's last sample time (scripts/gen_metrics.py); answers are stable only at explicit
# evaluation times near it.
END = 1700000000

_cleanups = []  # callables, run last-in first-out


def _run_cleanups():
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep stopping the others
            sys.stderr.write("harness: cleanup failed: %r\n" % (e,))


def _on_signal(signum, frame):
    _run_cleanups()
    sys.exit(128 + signum)


atexit.register(_run_cleanups)
signal.signal(signal.SIGTERM, _on_signal)


def free_port():
    """A loopback TCP port in 20000..32767 that nobody listens on right now."""
    for _ in range(200):
        port = random.randrange(20000, 32768)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port below 32768")


def _stop_pid(proc, timeout=5.0):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _wait_listening(port, proc, timeout, log_path):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("process exited with %s before listening on %d; log %s:\n%s"
                               % (proc.returncode, port, log_path, _tail(log_path)))
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d after %.0f s; log %s:\n%s"
                       % (port, timeout, log_path, _tail(log_path)))


def _note(text):
    sys.stderr.write("harness: %s\n" % text)


def _tail(path, n=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body  # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


def request(port, method, target, headers=None, body=None, timeout=30):
    """One HTTP/1.1 exchange on a new connection to 127.0.0.1:port; returns a Response."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            for one in (v if isinstance(v, list) else [v]):
                conn.putheader(k, one)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def target(path, params=None):
    """path plus the URL-encoded params (a dict or a list of pairs)."""
    if not params:
        return path
    return path + "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


class Endpoint:
    """Something that answers HTTP on 127.0.0.1:port."""

    def __init__(self, port):
        self.port = port

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def get(self, path, params=None, headers=None):
        return request(self.port, "GET", target(path, params), headers)

    def post_form(self, path, form, params=None, headers=None):
        """POST with a form-encoded body (and optional URL params)."""
        h = dict(headers or {})
        h["Content-Type"] = "application/x-www-form-urlencoded"
        body = urllib.parse.urlencode(form, quote_via=urllib.parse.quote).encode()
        return request(self.port, "POST", target(path, params), h, body)

    def post(self, path, params=None, headers=None, body=b""):
        """POST with parameters in the URL and the given body (empty by default)."""
        return request(self.port, "POST", target(path, params), headers, body)


class Prometheus(Endpoint):
    def __init__(self, port, directory, dataset):
        super().__init__(port)
        self.dir = directory
        self.dataset = dataset


class PrefixedEndpoint(Endpoint):
    """An endpoint that serves its API under a path prefix: get("/api/v1/query") asks
    prefix + "/api/v1/query", with the given headers added to every request."""

    def __init__(self, port, prefix, headers=None):
        super().__init__(port)
        self.prefix = prefix
        self.headers = dict(headers or {})

    def _headers(self, headers):
        return dict(self.headers, **(headers or {}))

    def get(self, path, params=None, headers=None):
        return super().get(self.prefix + path, params, self._headers(headers))

    def post_form(self, path, form, params=None, headers=None):
        return super().post_form(self.prefix + path, form, params, self._headers(headers))

    def post(self, path, params=None, headers=None, body=b""):
        return super().post(self.prefix + path, params, self._headers(headers), body)


class Victoria(Endpoint):
    """A running VictoriaMetrics over a data set (scripts/victoria.sh). It serves the query API
    at / and, as a cluster's query nodes do, under PREFIX. With auth (user, password) every
    request must carry that Basic credential (authorization gives the header's value)."""

    PREFIX = "/prometheus"

    def __init__(self, port, directory, dataset, auth=None):
        super().__init__(port)
        self.dir = directory
        self.dataset = dataset
        self.authorization = None
        if auth:
            self.authorization = "Basic " + base64.b64encode(
                ("%s:%s" % auth).encode()).decode()

    @property
    def url(self):
        """The URL that names the engine's API under PREFIX, for --prometheus-url."""
        return "http://127.0.0.1:%d%s" % (self.port, self.PREFIX)

    def at_prefix(self):
        """The API under PREFIX, asked with the credential."""
        return PrefixedEndpoint(self.port, self.PREFIX, self.authorization and
                                {"Authorization": self.authorization})


class Keystone(Endpoint):
    """A running test Keystone; see scripts/keystone_setup.py for its identities."""

    def __init__(self, port, directory, ca):
        super().__init__(port)
        self.dir = directory
        self.ca = ca
        with open(os.path.join(directory, "users.json"), encoding="utf-8") as f:
            users = json.load(f)
        self.passwords = users["passwords"]
        self.projects = users["projects"]

    def token(self, user, project):
        out = subprocess.run(
            [os.path.join(SCRIPTS, "keystone.sh"), "token", self.dir, user, self.passwords[user],
             project], check=True, capture_output=True, text=True)
        return out.stdout.strip()

    def revoke(self, token):
        """DELETE /v3/auth/tokens for token, authorised by the token itself."""
        import ssl
        ctx = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        try:
            conn.request("DELETE", "/v3/auth/tokens",
                         headers={"X-Auth-Token": token, "X-Subject-Token": token})
            r = conn.getresponse()
            r.read()
            return r.status
        finally:
            conn.close()

    def requests(self):
        """The requests Keystone served so far (see scripts/keystone_app.py), oldest first."""
        with open(os.path.join(self.dir, "requests.log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def validations(self, token):
        """How many GET /v3/auth/tokens Keystone served for token as subject."""
        import hashlib
        digest = hashlib.sha256(token.encode("latin-1")).hexdigest()[:16]
        return sum(1 for r in self.requests()
                   if r["method"] == "GET" and r["path"] == "/v3/auth/tokens"
                   and r["subject_token"] == digest)


class SessionBackend(Endpoint):
    def __init__(self, port, proc, config_path, log_path, scheme):
        super().__init__(port)
        self.proc = proc
        self.config_path = config_path
        self.log_path = log_path
        self.scheme = scheme

    def url(self, path="/whoami"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def configure(self, config):
        """Replaces the configuration; the backend uses it from its next request on."""
        _write_json(self.config_path, config)

    def requests(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Scopegate(Endpoint):
    def __init__(self, port, proc, log_path):
        super().__init__(port)
        self.proc = proc
        self.log_path = log_path

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_records(self):
        """The log as a list of dicts (logfmt decoded loosely: key=value or key="quoted")."""
        return [_logfmt(line) for line in self.log().splitlines() if line.strip()]

    def stop(self):
        _stop_pid(self.proc)


def _logfmt(line):
    out, i, n = {}, 0, len(line)
    while i < n:
        while i < n and line[i] == " ":
            i += 1
        j = line.find("=", i)
        if j < 0:
            break
        key, i = line[i:j], j + 1
        if i < n and line[i] == '"':
            i += 1
            val = []
            while i < n and line[i] != '"':
                if line[i] == "\\" and i + 1 < n:
                    i += 1
                    val.append({"n": "\n", "t": "\t", "r": "\r"}.get(line[i], line[i]))
                else:
                    val.append(line[i])
                i += 1
            i += 1
            out[key] = "".join(val)
        else:
            j = line.find(" ", i)
            j = n if j < 0 else j
            out[key] = line[i:j]
            i = j
    return out


def _write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path)


class Harness:
    """Owns a scratch directory and every process started through it."""

    def __init__(self, scopegate_binary, name="e2e"):
        self.binary = os.path.abspath(scopegate_binary)
        self.dir = tempfile.mkdtemp(prefix="scopegate-%s-" % name)
        self.failed = False
        self._mine = []

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.failed = self.failed or exc_type is not None
        self.close()
        return False

    def _register(self, fn):
        self._mine.append(fn)
        _cleanups.append(fn)

    def close(self):
        while self._mine:
            fn = self._mine.pop()
            if fn in _cleanups:
                _cleanups.remove(fn)
            try:
                fn()
            except Exception as e:
                sys.stderr.write("harness: cleanup failed: %r\n" % (e,))
        if self.failed or os.environ.get("SCOPEGATE_E2E_KEEP"):
            _note("scratch directory kept: %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _path(self, *parts):
        return os.path.join(self.dir, *parts)

    def prometheus(self, dataset, tenants=False):
        """Starts a Prometheus over the "full" or "p1-only" data set; with tenants, it also
        scrapes scripts/tenant_exporter.py and evaluates scripts/tenant_rules.yml."""
        d = self._path("prometheus-" + dataset + ("-tenants" if tenants else ""))
        script = os.path.join(SCRIPTS, "prometheus.sh")
        self._register(lambda: subprocess.run([script, "stop", d], check=False))
        for attempt in range(3):
            port = free_port()
            extra = ["--tenants=%d" % free_port()] if tenants else []
            t0 = time.monotonic()
            r = subprocess.run([script, "start", d, str(port), dataset] + extra,
                               capture_output=True, text=True)
            if r.returncode == 0:
                _note("prometheus %s ready on %d in %.2f s" % (dataset, port, time.monotonic() - t0))
                return Prometheus(port, d, dataset)
        raise RuntimeError("prometheus.sh start failed: %s" % r.stderr)

    def victoria(self, dataset, auth=None):
        """Starts a VictoriaMetrics over the "full" or "p1-only" data set; returns once every
        sample is searchable. auth, a (user, password) pair, makes it demand that Basic
        credential of every request."""
        d = self._path("victoria-" + dataset)
        script = os.path.join(SCRIPTS, "victoria.sh")
        self._register(lambda: subprocess.run([script, "stop", d], check=False))
        extra = ["--auth=%s:%s" % auth] if auth else []
        for attempt in range(3):
            port = free_port()
            t0 = time.monotonic()
            r = subprocess.run([script, "start", d, str(port), dataset] + extra,
                               capture_output=True, text=True)
            if r.returncode == 0:
                _note("victoria-metrics %s ready on %d in %.2f s"
                      % (dataset, port, time.monotonic() - t0))
                return Victoria(port, d, dataset, auth)
        raise RuntimeError("victoria.sh start failed: %s" % r.stderr)

    def keystone(self):
        d = self._path("keystone")
        script = os.path.join(SCRIPTS, "keystone.sh")
        self._register(lambda: subprocess.run([script, "stop", d], check=False))
        for attempt in range(3):
            port = free_port()
            t0 = time.monotonic()
            r = subprocess.run([script, "start", d, str(port)], capture_output=True, text=True)
            if r.returncode == 0:
                _note("keystone ready on %d in %.2f s" % (port, time.monotonic() - t0))
                return Keystone(port, d, r.stdout.strip().splitlines()[-1])
        raise RuntimeError("keystone.sh start failed: %s" % r.stderr)

    def session_backend(self, config, tls=None, name="backend"):
        """Starts the stand-in with config (see session_backend.py); tls=(cert, key) for HTTPS."""
        config_path = self._path(name + ".json")
        log_path = self._path(name + "-requests.log")
        _write_json(config_path, config)
        cmd = [PYTHON, os.path.join(HERE, "session_backend.py"), "--config", config_path,
               "--log", log_path, "--port", "0"]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self._register(lambda: _stop_pid(proc))
        line = proc.stdout.readline()
        if not line.strip().isdigit():
            raise RuntimeError("session backend did not start (exit %s)" % proc.poll())
        return SessionBackend(int(line), proc, config_path, log_path, "https" if tls else "http")

    def scopegate(self, prometheus, backend=None, keystone=None, flags=(), env=None, name="scopegate"):
        """Starts the binary under test and waits until it listens. With prometheus None the
        flags name the backend themselves (--prometheus-url)."""
        log_path = self._path(name + ".log")
        e = {k: v for k, v in os.environ.items()
             if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
        if keystone is not None:
            e["SSL_CERT_FILE"] = keystone.ca
        e.update(env or {})
        last = None
        for attempt in range(3):
            port = free_port()
            cmd = [self.binary, "--listen-address=127.0.0.1:%d" % port, "--log-level=debug"]
            if prometheus is not None:
                cmd.append("--prometheus-address=" + prometheus.address)
            if backend is not None:
                cmd.append("--backend-auth-url=" + backend.url())
            if keystone is not None:
                cmd.append("--keystone-address=" + keystone.address)
            cmd += list(flags)
            log = open(log_path, "a")
            proc = subprocess.Popen(cmd, stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=e)
            log.close()
            self._register(lambda proc=proc: _stop_pid(proc))
            try:
                _wait_listening(port, proc, 10, log_path)
                return Scopegate(port, proc, log_path)
            except RuntimeError as err:
                last = err
                _stop_pid(proc)
        raise last


class ServersTestCase(unittest.TestCase):
    """Tests that share servers: the class's start(h) starts them once, they stop after its last
    test, and the scratch directory is kept when any test failed."""

    name = "e2e"
    binary = None  # the Scopegate binary under test, set by run_tests

    @classmethod
    def start(cls, h):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.h = Harness(ServersTestCase.binary, cls.name)
        try:
            cls.start(cls.h)
        except Exception:
            cls.h.failed = True
            cls.h.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def run(self, result=None):
        result = super().run(result)
        if result is not None and not result.wasSuccessful():
            type(self).h.failed = True
        return result


def run_tests(usage):
    """The main of a test module: SCOPEGATE_BINARY [unittest arguments]."""
    if len(sys.argv) < 2:
        sys.stderr.write(usage)
        return 2
    ServersTestCase.binary = sys.argv[1]
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1
