#!/usr/bin/python3
"""Real Keystone tokens through Scopegate: project scoping, the administrator rule, the token
cache and revocation, against a Keystone behind TLS with a test CA (trusted by Scopegate through
SSL_CERT_FILE) and a real Prometheus ("full" data set).

Usage: keystone_test.py SCOPEGATE_BINARY [unittest arguments]
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import END  # noqa: E402

EVERY_PROJECT = ["<none>", "p1", "p1 ", "p10", "p2", "p3"]


class KeystoneTest(harness.ServersTestCase):
    name = "keystone"

    @classmethod
    def start(cls, h):
        cls.ks = h.keystone()
        cls.full = h.prometheus("full")
        cls.gw = h.scopegate(cls.full, keystone=cls.ks)

    def query(self, token, q="count by (project_id) (up)", extra=None, gw=None):
        params = {"query": q, "time": str(END)}
        params.update(extra or {})
        return (gw or self.gw).get("/api/v1/query", params, headers={"X-Auth-Token": token})

    def projects_seen(self, r):
        self.assertEqual(r.status, 200, r.body)
        return sorted(x["metric"].get("project_id", "<none>") for x in r.json()["data"]["result"])

    def test_project_token_sees_its_project_only(self):
        token = self.ks.token("p1user", "p1")
        self.assertGreater(len(token), 100)  # so Scopegate asks Keystone, not the session backend
        r = self.query(token, "http_requests_total")
        self.assertEqual(r.body, self.full.get(
            "/api/v1/query", {"query": 'http_requests_total{project_id="p1"}', "time": str(END)}).body)
        self.assertEqual(self.projects_seen(self.query(token, 'count by (project_id) ({__name__=~".+"})')),
                         ["p1"])
        self.assertEqual(self.projects_seen(self.query(self.ks.token("p2user", "p2"))), ["p2"])

    def test_administrator_rule_with_all_projects(self):
        cases = [
            ("admin", "admin", "true", EVERY_PROJECT),
            ("viewer", "admin", "1", EVERY_PROJECT),
            ("p1user", "p1", "true", ["p1"]),
            # An administrator who does not ask is confined to the admin project, which has
            # no series.
            ("admin", "admin", "", []),
            ("admin", "admin", "yes", []),
        ]
        for user, project, all_projects, want in cases:
            with self.subTest(user=user, all_projects=all_projects):
                token = self.ks.token(user, project)  # fresh: the cache keeps first decisions
                extra = {"all_projects": all_projects} if all_projects else {}
                self.assertEqual(self.projects_seen(self.query(token, extra=extra)), want)

    def test_one_validation_per_token_per_cache_lifetime(self):
        token = self.ks.token("p2user", "p2")
        results = []

        def ask():
            results.append(self.query(token).status)

        for _ in range(3):
            ask()
        threads = [threading.Thread(target=ask) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 11)
        self.assertEqual(self.ks.validations(token), 1)

        asked = [r for r in self.ks.requests() if r["method"] == "GET"
                 and r["subject_token"] == self.ks_digest(token)]
        self.assertEqual(asked[0]["path"], "/v3/auth/tokens")
        self.assertEqual(asked[0]["auth_token"], asked[0]["subject_token"])

    def ks_digest(self, token):
        import hashlib
        return hashlib.sha256(token.encode()).hexdigest()[:16]

    def test_refused_tokens_are_401_and_not_cached(self):
        garbage = "gAAAAA" + "x" * 150
        for _ in range(2):
            r = self.query(garbage)
            self.assertEqual((r.status, r.body), (401, b""))
        self.assertEqual(self.ks.validations(garbage), 2)

    def test_revoked_token_is_refused_once_its_cache_entry_expires(self):
        gw = self.h.scopegate(self.full, keystone=self.ks, flags=["--cache-item-ttl=1"],
                              name="scopegate-ttl1")
        token = self.ks.token("p2user", "p2")
        self.assertEqual(self.projects_seen(self.query(token, gw=gw)), ["p2"])
        self.assertEqual(self.ks.revoke(token), 204)
        time.sleep(1.2)
        r = self.query(token, gw=gw)
        self.assertEqual((r.status, r.body), (401, b""))
        self.assertEqual(self.ks.validations(token), 2)

    def test_keystone_certificate_must_be_trusted(self):
        gw = self.h.scopegate(self.full, keystone=self.ks, name="scopegate-untrusting",
                              env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        token = self.ks.token("p1user", "p1")
        r = self.query(token, gw=gw)
        self.assertEqual((r.status, r.body), (500, b""))
        self.assertEqual(self.ks.validations(token), 0)


if __name__ == "__main__":
    sys.exit(harness.run_tests(__doc__))
