#!/usr/bin/python3
"""The metadata endpoints ("metadata-api") against real Prometheus: for a caller of project p1,
every answer through Scopegate (Prometheus "full" behind it) equals byte for byte, status
included, the answer of Prometheus "p1-only" to the unchanged request. The client sends what
Grafana's Prometheus data source sends: label names, label values (metric names are the values
of __name__), series, exemplars and build information, as GET or as POST with a form body, with
and without match[], with start and end.

Usage: metadata_test.py SCOPEGATE_BINARY [unittest arguments]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import END  # noqa: E402

P1 = {"X-Auth-Token": "tok-p1"}
SESSIONS = [
    {"token": "tok-p1", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
    {"token": "tok-admin", "document": {"project_id": "ops", "roles": [{"id": "admin"}]}},
]
WINDOW = [("start", str(END - 3600)), ("end", str(END))]

# match[] lists as Grafana's metric browser, variables and ad-hoc filters send them, and ones
# that reach for other projects' series.
MATCHES = [
    [],
    ["up"],
    ['{__name__="http_requests_total"}'],
    ['{__name__=~".+"}'],
    ['http_requests_total{job="api",code="500"}', "node_memory_usage_bytes"],
    ['{project_id="p2"}'],
    ['up{project_id=~".+"}'],
    ['{job="api",project_id!="p1"}'],
    ['{project_id=~"p1.*"}'],
    ["other_only_metric"],
    ['{cost_center="cc-7"}'],
    ['tenant_info{Project_ID="p1"}'],
    ['{job="prometheus"}'],
    ['{project_id_x="p1"}'],
    ['weird_labels{name=~".*"}'],
]
LABELS = ["__name__", "job", "instance", "project_id", "Project_ID", "project", "cost_center",
          "project_id_x", "name", "le", "no_such_label"]


class GrafanaClient:
    """The requests of Grafana's Prometheus data source, to one endpoint."""

    def __init__(self, endpoint, headers=None):
        self.endpoint = endpoint
        self.headers = headers

    def _send(self, path, params, post):
        if post:
            return self.endpoint.post_form(path, params, headers=self.headers)
        return self.endpoint.get(path, params, headers=self.headers)

    def label_names(self, matches, post=False, window=True):
        params = [("match[]", m) for m in matches] + (WINDOW if window else [])
        return self._send("/api/v1/labels", params, post)

    def label_values(self, name, matches, window=True):
        params = [("match[]", m) for m in matches] + (WINDOW if window else [])
        return self._send("/api/v1/label/%s/values" % name, params, False)

    def series(self, matches, post=False):
        return self._send("/api/v1/series", [("match[]", m) for m in matches] + WINDOW, post)

    def exemplars(self, query, post=False):
        # The backend part of Grafana sends these parameters in the URL, whatever the method.
        params = [("query", query)] + WINDOW
        if post:
            return self.endpoint.post("/api/v1/query_exemplars", params, headers=self.headers)
        return self.endpoint.get("/api/v1/query_exemplars", params, headers=self.headers)

    def buildinfo(self):
        return self.endpoint.get("/api/v1/status/buildinfo", headers=self.headers)


class MetadataTest(harness.ServersTestCase):
    name = "metadata"

    @classmethod
    def start(cls, h):
        cls.full = h.prometheus("full")
        cls.oracle = h.prometheus("p1-only")
        cls.backend = h.session_backend({"sessions": SESSIONS})
        cls.gw = h.scopegate(cls.full, backend=cls.backend, flags=["--enable-feature=metadata-api"])
        cls.via = GrafanaClient(cls.gw, P1)
        cls.want = GrafanaClient(cls.oracle)

    def same(self, got, want):
        self.assertEqual(want.status, 200, want.body[:300])
        self.assertEqual((got.status, got.body), (want.status, want.body))
        self.assertEqual(got.header("Content-Type"), "application/json")
        return want.json()["data"]

    def test_label_names(self):
        for matches in MATCHES:
            for post in (False, True):
                for window in (True, False):
                    with self.subTest(matches=matches, post=post, window=window):
                        self.same(self.via.label_names(matches, post, window),
                                  self.want.label_names(matches, post, window))
        # The data hold label names that p1 has not: they must not show.
        full = self.full.get("/api/v1/labels").json()["data"]
        mine = self.via.label_names([]).json()["data"]
        self.assertIn("cost_center", full)
        self.assertIn("project_id_x", full)
        self.assertNotIn("cost_center", mine)
        self.assertNotIn("project_id_x", mine)

    def test_label_values(self):
        for name in LABELS:
            for matches in MATCHES[:6]:
                for window in (True, False):
                    with self.subTest(name=name, matches=matches, window=window):
                        self.same(self.via.label_values(name, matches, window),
                                  self.want.label_values(name, matches, window))
        # Metric names (Grafana's metrics() and metric browser) and projects.
        names = self.via.label_values("__name__", []).json()["data"]
        self.assertIn("up", names)
        self.assertNotIn("other_only_metric", names)
        self.assertNotIn("invoice_amount", names)
        self.assertEqual(self.via.label_values("project_id", []).json()["data"], ["p1"])

    def test_series(self):
        for matches in MATCHES[1:]:
            for post in (False, True):
                with self.subTest(matches=matches, post=post):
                    self.same(self.via.series(matches, post), self.want.series(matches, post))
        self.assertEqual(len(self.via.series(["up"]).json()["data"]), 3)

    def test_match_in_url_and_body(self):
        r = self.gw.post_form("/api/v1/series", [("match[]", "up")] + WINDOW,
                              params=[("match[]", "other_only_metric"), ("match[]", "build_info")],
                              headers=P1)
        want = self.oracle.post_form("/api/v1/series", [("match[]", "up")] + WINDOW,
                                     params=[("match[]", "other_only_metric"),
                                             ("match[]", "build_info")])
        self.assertEqual(len(self.same(r, want)), 6)

    def test_a_thousand_selectors(self):
        matches = ['up{instance="10.0.0.%d:8080"}' % i for i in range(1000)]
        for post in (False, True):
            with self.subTest(post=post):
                data = self.same(self.via.series(matches, post), self.want.series(matches, post))
                self.assertEqual(len(data), 2)  # p1 has two instances 10.0.0.x:8080

    def test_exemplars_and_buildinfo(self):
        for query in ("up", 'rate(http_requests_total{project_id="p2"}[5m])'):
            for post in (False, True):
                with self.subTest(query=query, post=post):
                    self.same(self.via.exemplars(query, post), self.want.exemplars(query, post))
        self.same(self.via.buildinfo(), self.want.buildinfo())

    def test_administrator_asking_for_all_projects_sees_everything(self):
        admin = GrafanaClient(self.gw, {"X-Auth-Token": "tok-admin"})
        full = GrafanaClient(self.full)
        r = admin._send("/api/v1/labels", [("all_projects", "true")], False)
        self.assertEqual(r.body, full.label_names([], window=False).body)
        r = admin._send("/api/v1/label/project_id/values", [("all_projects", "true")], False)
        self.assertEqual(r.json()["data"], ["p1", "p1 ", "p10", "p2", "p3"])

    def test_refusals(self):
        bad = [
            ("/api/v1/series", [("match[]", "sum(up)")]),
            ("/api/v1/series", [("match[]", "up"), ("match[]", "up[5m]")]),
            ("/api/v1/series", [("match[]", "up{")]),
            ("/api/v1/series", [("match[]", "")]),
            ("/api/v1/series", []),
            ("/api/v1/labels", [("match[]", "rate(up[5m])")]),
            ("/api/v1/label/__name__/values", [("match[]", "1")]),
            ("/api/v1/label/a-b/values", []),
            ("/api/v1/label/%C3%A9/values", []),
        ]
        before = len([r for r in self.gw.log_records() if "/api/v1/" in r.get("msg", "")])
        for path, params in bad:
            with self.subTest(path=path, params=params):
                r = self.gw.get(path, params, headers=P1)
                want = self.oracle.get(path, params)
                self.assertEqual(r.status, 400, r.body)
                self.assertEqual(want.status, 400, want.body)
                self.assertEqual(r.json()["errorType"], want.json()["errorType"])
                self.assertEqual(r.json()["status"], "error")
        after = len([r for r in self.gw.log_records() if "/api/v1/" in r.get("msg", "")])
        self.assertEqual(before, after, "a refused request reached Prometheus")
        # No credential: 401 before anything else.
        r = self.gw.get("/api/v1/series", [("match[]", "sum(up)")])
        self.assertEqual((r.status, r.body), (401, b""))


if __name__ == "__main__":
    sys.exit(harness.run_tests(__doc__))
