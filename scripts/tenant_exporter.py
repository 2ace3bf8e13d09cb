#!/usr/bin/python3
"""A scrape target with several projects' metrics and their metadata, for the rules, alerts,
metadata and federation tests and the demo (scripts/prometheus.sh --tenants=PORT scrapes it).

Usage: tenant_exporter.py --port N

It listens on 127.0.0.1:N and answers
  /metrics       in the text format 0.0.4 (metric names as the samples carry them);
  /openmetrics   in OpenMetrics 1.0, whose families are named without the suffixes their
                 samples carry (_total, _info, _bucket, _sum, _count);
anything else is 404. Every series of a project carries project_id; some carry none. The
values never change, so the rules evaluated on them give the same alerts on every run. Stop it
by its PID (SIGTERM).
"""

import argparse
import http.server
import signal
import sys

TEXT = """\
# HELP tenant_requests_total Requests served, by project.
# TYPE tenant_requests_total counter
tenant_requests_total{path="/a\\"quoted\\"/b\\\\c\\ngröße <✓> & 日本",project_id="p1"} 5
tenant_requests_total{path="/",project_id="p2"} 7
tenant_requests_total{path="/",project_id="p10"} 3
tenant_requests_total{path="/",project_id="p1 "} 2
# HELP tenant_queue_length Jobs waiting, by project.
# TYPE tenant_queue_length gauge
tenant_queue_length{project_id="p1"} 4
tenant_queue_length{project_id="p2"} 9
# HELP p2_secret_seconds Only project p2 has these series.
# TYPE p2_secret_seconds histogram
p2_secret_seconds_bucket{le="1",project_id="p2"} 1
p2_secret_seconds_bucket{le="+Inf",project_id="p2"} 2
p2_secret_seconds_sum{project_id="p2"} 2.5
p2_secret_seconds_count{project_id="p2"} 2
# HELP shared_pool_bytes Memory of the shared pool; no project's series.
# TYPE shared_pool_bytes gauge
shared_pool_bytes 1024
"""

OPENMETRICS = """\
# TYPE tenant_jobs counter
# HELP tenant_jobs Jobs done, by project.
tenant_jobs_total{project_id="p1"} 3
tenant_jobs_total{project_id="p2"} 4
# TYPE tenant_build info
# HELP tenant_build Build of the project's application.
tenant_build_info{project_id="p1",version="1.2.3"} 1
tenant_build_info{project_id="p10",version="9.9"} 1
# TYPE tenant_latency_seconds histogram
# UNIT tenant_latency_seconds seconds
# HELP tenant_latency_seconds Request latency, by project.
tenant_latency_seconds_bucket{project_id="p1",le="0.5"} 1
tenant_latency_seconds_bucket{project_id="p1",le="+Inf"} 2
tenant_latency_seconds_sum{project_id="p1"} 1.25
tenant_latency_seconds_count{project_id="p1"} 2
# TYPE p10_rpc summary
# HELP p10_rpc Calls of project p10 only.
p10_rpc_sum{project_id="p10"} 1.5
p10_rpc_count{project_id="p10"} 3
# EOF
"""

PAGES = {
    "/metrics": ("text/plain; version=0.0.4; charset=utf-8", TEXT),
    "/openmetrics": ("application/openmetrics-text; version=1.0.0; charset=utf-8", OPENMETRICS),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        page = PAGES.get(self.path.split("?", 1)[0])
        if page is None:
            self.send_error(404)
            return
        body = page[1].encode()
        self.send_response(200)
        self.send_header("Content-Type", page[0])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
