#!/usr/bin/python3
"""Latency at rest and bytes on the wire, in front of a real Prometheus.

latency: one client sends a light instant query at a time on a kept-alive connection, as one
person's dashboard does, LATENCY_QUERIES (3,000) per run, the sides in turn (A B A B): straight
to Prometheus, through nginx proxy_pass, and through Scopegate with "compression-passthrough"
off and on. The client names no Accept-Encoding. Prints p50, p90 and p99 per side.
bytes: the bytes a gzip-accepting client receives for one large range answer (every series of
project p1 over a day, which p1's confined query answers alike), each way.

Appends both tables, with the machine's details, to the results file given.

    Usage: latency_bench.py BINARY RESULTS_FILE   (BENCH_MODE=latency make bench-proxy)
"""

import http.client
import os
import platform
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

QUERIES = int(os.environ.get("LATENCY_QUERIES", "3000"))
ROUNDS = 2
LIGHT = "/api/v1/query?query=sum%20by%20(job)%20(up)&time=" + str(harness.END)
# Every series of project p1 over a day: the same answer straight and through Scopegate for p1.
LARGE = ("/api/v1/query_range?query=%%7Bproject_id%%3D%%22p1%%22%%7D&start=%d&end=%d&step=60"
         % (harness.END - 86400, harness.END))
TOKEN = {"X-Auth-Token": "bench"}


def nginx(d, upstream_port):
    port = harness.free_port()
    conf = os.path.join(d, "nginx.conf")
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    with open(conf, "w") as f:
        f.write("""worker_processes 1; daemon off; pid %(d)s/nginx.pid; error_log %(d)s/nginx.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp;
  fastcgi_temp_path %(d)s/tmp; uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;
  upstream prometheus { server 127.0.0.1:%(up)d; keepalive 32; }
  server { listen 127.0.0.1:%(port)d;
    location / { proxy_pass http://prometheus; proxy_http_version 1.1;
                 proxy_set_header Connection ""; } } }
""" % {"d": d, "up": upstream_port, "port": port})
    proc = subprocess.Popen(["nginx", "-p", d, "-e", os.path.join(d, "nginx.log"), "-c", conf],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    harness._wait_listening(port, proc, 10, os.path.join(d, "nginx.log"))
    return proc, port


def latencies(port, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    out = []
    for _ in range(QUERIES):
        t0 = time.perf_counter()
        conn.request("GET", LIGHT, headers=headers)
        r = conn.getresponse()
        r.read()
        out.append((time.perf_counter() - t0) * 1000)
        if r.status != 200:
            sys.exit("latency_bench: answer %d on port %d" % (r.status, port))
    conn.close()
    return out


def wire_bytes(port, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", LARGE, headers=dict(headers, **{"Accept-Encoding": "gzip"}))
    r = conn.getresponse()
    body = r.read()
    conn.close()
    if r.status != 200:
        sys.exit("latency_bench: large answer %d on port %d" % (r.status, port))
    return len(body), r.getheader("Content-Encoding") or "identity"


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with harness.Harness(sys.argv[1], name="latency") as h:
        prom = h.prometheus("full")
        backend = h.session_backend({"sessions": [{"token": "bench", "document": {"project_id": "p1"}}]})
        off = h.scopegate(prom, backend=backend, name="off", flags=["--cache-item-ttl=86400"])
        on = h.scopegate(prom, backend=backend, name="on", flags=[
            "--cache-item-ttl=86400", "--enable-feature=compression-passthrough"])
        d = tempfile.mkdtemp(dir=h.dir)
        proxy, proxy_port = nginx(d, prom.port)
        h._register(lambda: harness._stop_pid(proxy))
        sides = [("straight to Prometheus", prom.port, {}), ("nginx proxy_pass", proxy_port, {}),
                 ("Scopegate, passthrough off", off.port, TOKEN),
                 ("Scopegate, passthrough on", on.port, TOKEN)]
        measured = {name: [] for name, _, _ in sides}
        for _ in range(ROUNDS):
            for name, port, headers in sides:
                measured[name] += latencies(port, headers)
        size = [(name,) + wire_bytes(port, headers) for name, port, headers in sides]

    lines = ["# latency_bench.py, %s, %s, %d cores, %s" % (
        time.strftime("%Y-%m-%d %H:%M:%S"), platform.node(), os.cpu_count(),
        subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                       cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()),
             "# one client, one light query at a time, kept alive, %d x %d per side, in turn" % (
                 ROUNDS, QUERIES),
             "%-30s %9s %9s %9s" % ("latency", "p50 ms", "p90 ms", "p99 ms")]
    for name, _, _ in sides:
        v = measured[name]
        lines.append("%-30s %9.3f %9.3f %9.3f" % (name, pct(v, 50), pct(v, 90), pct(v, 99)))
    lines.append("%-30s %12s  %s" % ("bytes, gzip-accepting client", "body bytes", "coding"))
    for name, n, coding in size:
        lines.append("%-30s %12d  %s" % (name, n, coding))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(sys.argv[2], "a") as f:
        f.write(text)


if __name__ == "__main__":
    main()
