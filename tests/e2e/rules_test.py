#!/usr/bin/python3
"""Rules, alerts, metric metadata and federation ("rules-api", "metadata-api", "federate")
against real Prometheus. Prometheus evaluates scripts/tenant_rules.yml (rules labelled for p1,
for other projects and for none; alerting rules whose alerts carry several projects' ids, on
vector(1) and on scraped series) and scrapes scripts/tenant_exporter.py (several projects'
series, with their type, help and unit). For a caller of project p1, each answer through
Scopegate holds exactly p1's part of the answer Prometheus itself gives, field order included,
as an independent reading of the rules below computes it; an administrator asking for all
projects gets Prometheus's answer.

  alerts    those whose labels carry project_id="p1";
  rules     rules labelled project_id="p1", and alerting rules with an alert of p1, with only
            p1's alerts; groups without such rules left out;
  metadata  the families p1 has series of, by name or name plus _bucket, _sum, _count,
            _total, _created or _info; "limit" on that list;
  federate  p1's series.

Usage: rules_test.py SCOPEGATE_BINARY [unittest arguments]
"""

import collections
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

P1 = {"X-Auth-Token": "tok-p1"}
ADMIN = {"X-Auth-Token": "tok-admin"}
SESSIONS = [
    {"token": "tok-p1", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
    {"token": "tok-admin", "document": {"project_id": "ops", "roles": [{"id": "admin"}]}},
]
ALL = {"all_projects": "true"}
FEATURES = "--enable-feature=rules-api,federate,metadata-api"
PATHS = ["/api/v1/rules", "/api/v1/alerts", "/api/v1/metadata", "/federate"]
SUFFIXES = ["", "_bucket", "_sum", "_count", "_total", "_created", "_info"]
EVERY_SERIES = {"match[]": '{__name__=~".+"}'}

# What tenant_rules.yml and tenant_exporter.py give once every rule has run on a scrape.
ALL_ALERTS = 15
P1_FEDERATED = (11, 20)  # families and series of p1 in the federation answer
P1_ALERTS = ["P1AlwaysFiring", "P1Awkward", "TenantBacklog", "TenantRequestsSeen",
             "TwoProjectsWithoutData"]
P1_RULES = {"p1": ["P1AlwaysFiring", "P1Awkward", "p1:tenant_requests:sum"],
            "shared": ["TenantRequestsSeen", "TenantBacklog", "TwoProjectsWithoutData"]}
P1_FAMILIES = ["tenant_build", "tenant_jobs", "tenant_latency_seconds", "tenant_queue_length",
               "tenant_requests_total"]
OTHERS_FAMILIES = ["p10_rpc", "p2_secret_seconds", "shared_pool_bytes"]


def ordered(response):
    """The JSON body with its objects as OrderedDicts, whose equality includes the order."""
    return json.loads(response.body, object_pairs_hook=collections.OrderedDict)


def mine(labels):
    return (labels or {}).get("project_id") == "p1"


def alerts_part(answer):
    out = collections.OrderedDict(answer)
    out["data"] = collections.OrderedDict(alerts=[a for a in answer["data"]["alerts"]
                                                  if mine(a["labels"])])
    return out


def rules_part(answer):
    groups = []
    for group in answer["data"]["groups"]:
        rules = []
        for rule in group["rules"]:
            alerts = [a for a in rule.get("alerts") or [] if mine(a["labels"])]
            if mine(rule.get("labels")) or alerts:
                rule = collections.OrderedDict(rule)
                if "alerts" in rule:
                    rule["alerts"] = alerts
                rules.append(rule)
        if rules:
            group = collections.OrderedDict(group)
            group["rules"] = rules
            groups.append(group)
    out = collections.OrderedDict(answer)
    out["data"] = collections.OrderedDict(groups=groups)
    return out


def without_times(rules_answer):
    """The rules answer without the times of the last evaluation, which change every second."""
    for group in rules_answer["data"]["groups"]:
        for thing in [group] + group["rules"]:
            thing.pop("lastEvaluation", None)
            thing.pop("evaluationTime", None)
    return rules_answer


def alerts_sorted(answer):
    """The answer with every list of alerts in one order: Prometheus lists the alerts of a rule,
    and the rules of /api/v1/alerts, in no fixed order from one answer to the next (what a
    filter keeps of one answer is in that answer's order: answer_filters_test)."""
    def key(alert):
        return json.dumps(alert["labels"], sort_keys=True)
    data = answer["data"]
    for alerts in ([data["alerts"]] if "alerts" in data else
                   [r.get("alerts") or [] for g in data["groups"] for r in g["rules"]]):
        alerts.sort(key=key)
    return answer


def metadata_part(answer, names, limit=-1):
    kept = collections.OrderedDict()
    for family, entries in answer["data"].items():
        if 0 <= limit <= len(kept):
            break
        if any(family + s in names for s in SUFFIXES):
            kept[family] = entries
    return collections.OrderedDict(status="success", data=kept)


LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def families(text, only_p1=False):
    """The federation text as [(TYPE line, [(series, value)])], timestamps dropped."""
    out = []
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            out.append((line, []))
        elif line:
            series, value, _timestamp = line.rsplit(" ", 2)
            labels = dict(LABEL.findall(series[series.index("{"):]))
            if not only_p1 or labels.get("project_id") == "p1":
                out[-1][1].append((series, value))
    return [f for f in out if f[1]]


class RulesTest(harness.ServersTestCase):
    name = "rules"

    @classmethod
    def start(cls, h):
        cls.full = h.prometheus("full", tenants=True)
        cls.backend = h.session_backend({"sessions": SESSIONS})
        cls.gw = h.scopegate(cls.full, backend=cls.backend, flags=[FEATURES])
        # Every rule has run on a scrape: all alerts are there, metadata and series too.
        deadline = time.monotonic() + 60
        while True:
            alerts = cls.full.get("/api/v1/alerts").json()["data"]["alerts"]
            metadata = cls.full.get("/api/v1/metadata").json()["data"]
            federated = families(cls.full.get("/federate", EVERY_SERIES).body.decode(), True)
            counts = (len(federated), sum(len(f[1]) for f in federated))
            if (len(alerts) == ALL_ALERTS and all(f in metadata for f in P1_FAMILIES)
                    and counts == P1_FEDERATED):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("Prometheus has %d alerts, metadata of %s and p1's series %s"
                                   % (len(alerts), sorted(metadata), counts))
            time.sleep(0.2)

    def via(self, path, params=None, headers=P1):
        return self.gw.get(path, params, headers=headers)

    def test_alerts(self):
        full = self.full.get("/api/v1/alerts")
        got = self.via("/api/v1/alerts")
        self.assertEqual(got.status, 200, got.body)
        self.assertEqual(got.header("Content-Type"), "application/json")
        self.assertEqual(alerts_sorted(ordered(got)), alerts_sorted(alerts_part(ordered(full))))
        alerts = got.json()["data"]["alerts"]
        self.assertEqual(sorted(a["labels"]["alertname"] for a in alerts), P1_ALERTS)
        self.assertEqual({a["labels"]["project_id"] for a in alerts}, {"p1"})
        for other in (b'"p2"', b'"p10"', b'"p1 "'):
            self.assertNotIn(other, got.body)
        # Labels and annotations with quotes, backslashes, line feeds, HTML characters and
        # multi-byte text come through as Prometheus wrote them, byte for byte.
        awkward = re.search(rb'"labels":\{"alertname":"P1Awkward".*?\}', full.body).group(0)
        self.assertIn(b"\\u003c", awkward)
        self.assertIn(awkward, got.body)
        seen = [a for a in alerts if a["labels"]["alertname"] == "TenantRequestsSeen"][0]
        self.assertEqual(seen["annotations"]["summary"],
                         'p1 served 5 requests on /a"quoted"/b\\c\ngröße <✓> & 日本')

    def test_rules(self):
        for params in ({}, {"type": "alert"}, {"type": "record"}):
            with self.subTest(params=params):
                full = self.full.get("/api/v1/rules", params)
                got = self.via("/api/v1/rules", params)
                self.assertEqual(got.status, 200, got.body)
                self.assertEqual(without_times(ordered(got)),
                                 without_times(rules_part(ordered(full))))
        groups = self.via("/api/v1/rules").json()["data"]["groups"]
        self.assertEqual({g["name"]: [r["name"] for r in g["rules"]] for g in groups}, P1_RULES)
        alerts = [a for g in groups for r in g["rules"] for a in r.get("alerts", [])]
        self.assertEqual(sorted(a["labels"]["alertname"] for a in alerts), P1_ALERTS)
        self.assertEqual({a["labels"]["project_id"] for a in alerts}, {"p1"})
        # Prometheus's refusal comes through.
        got, want = self.via("/api/v1/rules", {"type": "x"}), self.full.get("/api/v1/rules",
                                                                            {"type": "x"})
        self.assertEqual((got.status, got.body), (400, want.body))

    def test_metadata(self):
        full = ordered(self.full.get("/api/v1/metadata"))
        names = set(self.full.get("/api/v1/label/__name__/values",
                                  {"match[]": '{project_id="p1"}'}).json()["data"])
        got = self.via("/api/v1/metadata")
        self.assertEqual(got.status, 200, got.body)
        self.assertEqual(ordered(got), metadata_part(full, names))
        data = got.json()["data"]
        for family in P1_FAMILIES:
            self.assertIn(family, data)
        for family in OTHERS_FAMILIES:
            self.assertIn(family, full["data"])
            self.assertNotIn(family, data)
        self.assertEqual(data["tenant_jobs"], [{"type": "counter", "help": "Jobs done, by project.",
                                                "unit": ""}])
        self.assertEqual(data["tenant_latency_seconds"][0]["unit"], "seconds")
        for limit in (0, 2, 3, -1):
            with self.subTest(limit=limit):
                got = self.via("/api/v1/metadata", {"limit": str(limit)})
                self.assertEqual(ordered(got), metadata_part(full, names, limit))
        for metric, want in (("tenant_jobs", ["tenant_jobs"]), ("p2_secret_seconds", [])):
            got = self.via("/api/v1/metadata", {"metric": metric}).json()["data"]
            self.assertEqual(list(got), want)
        got, want = self.via("/api/v1/metadata", {"limit": "x"}), self.full.get(
            "/api/v1/metadata", {"limit": "x"})
        self.assertEqual((got.status, got.json()), (want.status, want.json()))

    def test_federation(self):
        full = self.full.get("/federate", EVERY_SERIES)
        got = self.via("/federate", EVERY_SERIES)
        self.assertEqual(got.status, 200, got.body)
        self.assertEqual(got.header("Content-Type"), full.header("Content-Type"))
        mine = families(got.body.decode())
        self.assertEqual(mine, families(full.body.decode(), only_p1=True))
        self.assertEqual((len(mine), sum(len(f[1]) for f in mine)), P1_FEDERATED)
        self.assertNotIn(b'project_id="p2"', got.body)
        self.assertNotIn(b'project_id="p10"', got.body)
        self.assertNotIn(b'project_id="p1 "', got.body)
        # Naming another project finds nothing; no match[] is Prometheus's answer for none.
        other = self.via("/federate", {"match[]": '{project_id="p2"}'})
        self.assertEqual((other.status, other.body), (200, b""))
        none, want = self.via("/federate"), self.full.get("/federate")
        self.assertEqual((none.status, none.body), (want.status, want.body))
        for bad in ("sum(up)", "up[5m]", "up{"):
            with self.subTest(match=bad):
                r = self.via("/federate", {"match[]": bad})
                self.assertEqual(r.status, 400, r.body)
                self.assertEqual(r.json()["errorType"], "bad_data")

    def test_administrator_asking_for_all_projects_gets_everything(self):
        self.assertEqual(ordered(self.via("/api/v1/metadata", ALL, ADMIN)),
                         ordered(self.full.get("/api/v1/metadata")))
        self.assertEqual(alerts_sorted(ordered(self.via("/api/v1/alerts", ALL, ADMIN))),
                         alerts_sorted(ordered(self.full.get("/api/v1/alerts"))))
        self.assertEqual(
            alerts_sorted(without_times(ordered(self.via("/api/v1/rules", ALL, ADMIN)))),
            alerts_sorted(without_times(ordered(self.full.get("/api/v1/rules")))))
        got = self.via("/federate", dict(EVERY_SERIES, **ALL), ADMIN)
        self.assertEqual(families(got.body.decode()),
                         families(self.full.get("/federate", EVERY_SERIES).body.decode()))

    def test_routes_follow_their_features(self):
        for i, (features, served) in enumerate((
                ([], []),
                (["--enable-feature=metadata-api"], ["/api/v1/metadata"]),
                (["--enable-feature=rules-api"], PATHS[:2]),
                (["--enable-feature=federate"], ["/federate"]))):
            gw = self.h.scopegate(self.full, backend=self.backend, flags=features,
                                  name="scopegate-features-%d" % i)
            for path in PATHS:
                with self.subTest(features=features, path=path):
                    r = gw.get(path, EVERY_SERIES, headers=P1)
                    self.assertEqual(r.status, 200 if path in served else 404, r.body)
            gw.stop()


if __name__ == "__main__":
    sys.exit(harness.run_tests(__doc__))
