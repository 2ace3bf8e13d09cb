#!/usr/bin/python3
"""The plain road end to end: session-backend credentials, a real Prometheus ("full" data set)
behind Scopegate, and the answers a caller gets.

Usage: forward_test.py SCOPEGATE_BINARY [unittest arguments]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import END  # noqa: E402

SESSIONS = [
    {"token": "tok-p1", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
    {"token": "tok-p2", "document": {"project_id": "p2"}},
    # Administrators by role; each test uses its own token, since the cache keeps the first
    # decision per credential whether or not later requests ask for all projects.
    {"token": "tok-admin-all", "document": {"project_id": "ops", "roles": [{"id": "admin"}]}},
    {"token": "tok-admin-own", "document": {"project_id": "ops", "roles": [{"id": "admin"}]}},
    {"token": "tok-p1-asks-all", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
    {"token": "tok-cookie", "cookie": "abc def", "document": {"project_id": "p2"}},
    {"token": "tok-no-project", "document": {"is_superuser": True}},
]


class ForwardTest(harness.ServersTestCase):
    name = "forward"

    @classmethod
    def start(cls, h):
        cls.full = h.prometheus("full")
        cls.backend = h.session_backend({"sessions": SESSIONS})
        cls.gw = h.scopegate(cls.full, backend=cls.backend)

    def query(self, token, q, extra=None, path="/api/v1/query"):
        params = {"query": q, "time": str(END)}
        params.update(extra or {})
        return self.gw.get(path, params, headers={"X-Auth-Token": token} if token else None)

    def direct(self, q, path="/api/v1/query", extra=None):
        params = {"query": q, "time": str(END)}
        params.update(extra or {})
        return self.full.get(path, params)

    def projects_seen(self, response):
        self.assertEqual(response.status, 200, response.body)
        doc = response.json()
        self.assertEqual(doc["status"], "success")
        return sorted(r["metric"].get("project_id", "<none>") for r in doc["data"]["result"])

    def test_caller_gets_real_data_of_its_project_only(self):
        r = self.query("tok-p1", "http_requests_total")
        self.assertEqual(r.header("Content-Type"), "application/json")
        want = self.direct('http_requests_total{project_id="p1"}')
        self.assertEqual(r.body, want.body)
        self.assertEqual(len(r.json()["data"]["result"]), 10)

        r = self.query("tok-p2", 'count by (project_id) ({__name__=~".+"})')
        self.assertEqual(self.projects_seen(r), ["p2"])
        r = self.query("tok-p2", 'up{project_id=~"p.*"}')
        self.assertEqual(self.projects_seen(r), ["p2", "p2", "p2"])

    def test_range_query_and_form_post(self):
        params = {"query": "sum by (job) (rate(http_requests_total[5m]))",
                  "start": str(END - 3600), "end": str(END), "step": "60"}
        r = self.gw.get("/api/v1/query_range", params, headers={"X-Auth-Token": "tok-p1"})
        scoped = dict(params, query='sum by (job) (rate(http_requests_total{project_id="p1"}[5m]))')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.full.get("/api/v1/query_range", scoped).body)
        self.assertEqual(len(r.json()["data"]["result"][0]["values"]), 61)

        # A dashboard set to POST sends its evaluation time in the form body: it is forwarded
        # with the query (in the URL), so the answer is the one at that time, not at "now".
        r = self.gw.post_form("/api/v1/query", {"query": "count(up)", "time": str(END)},
                              headers={"X-Auth-Token": "tok-p2"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json()["data"]["result"][0]["value"], [END, "3"])
        # The body ranks before the URL; all_projects in the body goes nowhere either.
        r = self.gw.post_form("/api/v1/query", {"query": "count(up)", "time": str(END),
                                                "all_projects": "true"},
                              params={"time": "1", "query": "up"}, headers={"X-Auth-Token": "tok-p2"})
        self.assertEqual(r.json()["data"]["result"][0]["value"], [END, "3"])

    def test_administrator_asking_for_all_projects_sees_everything(self):
        q = "count by (project_id) (up)"
        r = self.query("tok-admin-all", q, {"all_projects": "true"})
        self.assertEqual(r.body, self.direct(q).body)
        self.assertEqual(self.projects_seen(r), ["<none>", "p1", "p1 ", "p10", "p2", "p3"])
        # The unrestricted caller's first project_id matcher goes: this is all of up.
        r = self.query("tok-admin-all", 'up{project_id="p2"}', {"all_projects": "true"})
        self.assertEqual(r.body, self.direct("up").body)

    def test_administrator_not_asking_is_confined_to_own_project(self):
        r = self.query("tok-admin-own", "count by (project_id) (up)")
        self.assertEqual(self.projects_seen(r), [])
        # The cached decision stands for later requests of the same credential.
        r = self.query("tok-admin-own", "count by (project_id) (up)", {"all_projects": "true"})
        self.assertEqual(self.projects_seen(r), [])

    def test_non_administrator_asking_for_all_projects_stays_confined(self):
        r = self.query("tok-p1-asks-all", "count by (project_id) (up)", {"all_projects": "true"})
        self.assertEqual(self.projects_seen(r), ["p1"])

    def test_missing_or_refused_credential_is_401(self):
        for token in (None, "", "tok-unknown", "tok-no-project"):
            with self.subTest(token=token):
                headers = {"X-Auth-Token": token} if token is not None else None
                r = self.gw.get("/api/v1/query", {"query": "up", "time": str(END)}, headers)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.body, b"")

    def test_validation_request_carries_token_and_session_cookie(self):
        r = self.gw.get("/api/v1/query", {"query": "count(up)", "time": str(END)},
                        headers={"X-Auth-Token": "tok-cookie", "X-Session-Id": "xyz",
                                 "Cookie": 'other=1; sessionx="abc def"'})
        self.assertEqual(self.projects_seen(r), ["<none>"])  # count() drops the labels
        asked = [r for r in self.backend.requests()
                 if ["X-Subject-Token", "tok-cookie"] in r["headers"]]
        self.assertEqual(len(asked), 1)
        headers = {k.lower(): v for k, v in asked[0]["headers"]}
        self.assertEqual(asked[0]["method"], "GET")
        self.assertEqual(asked[0]["path"], "/whoami")
        self.assertEqual(headers["x-auth-token"], "tok-cookie")
        self.assertEqual(headers["cookie"], 'session="abc def"')

    def test_prometheus_errors_are_relayed(self):
        params = {"query": "up[5m]", "start": str(END - 600), "end": str(END), "step": "60"}
        r = self.gw.get("/api/v1/query_range", params, headers={"X-Auth-Token": "tok-p1"})
        want = self.full.get("/api/v1/query_range", params)
        self.assertEqual((r.status, r.body), (want.status, want.body))
        self.assertEqual(r.status, 400)

    def test_query_that_does_not_parse_is_500(self):
        r = self.query("tok-p1", "sum(up")
        self.assertEqual((r.status, r.body), (500, b""))


if __name__ == "__main__":
    sys.exit(harness.run_tests(__doc__))
