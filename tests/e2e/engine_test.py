#!/usr/bin/python3
"""The isolation proof through a Prometheus-compatible engine at a path prefix.

Two VictoriaMetrics servers (scripts/victoria.sh): "full" and "p1-only", over the data sets of
the Prometheus proof (isolation_test.py). Scopegate reaches full's query API under /prometheus
through --prometheus-url, with two static headers (--prometheus-header): the Basic credential
that full demands of every request, and a secret header full ignores. For every query of
isolation_corpus.txt at every evaluation of isolation_test.py, the answer through Scopegate to
a p1 caller must equal the answer of p1-only, asked directly under its /prometheus prefix, to
the unchanged query: status included, and byte for byte but where the engine itself makes two
stores holding the same series answer differently:

- The engine visits series in the order of its internal series ids, which differ between two
  stores (and between two imports of the same data): the series of an answer it does not sort
  (a range selector, ties of sort_desc) come in another order, and a sum over several series
  adds in another order, so its last bits differ (26.919999999999998 and 26.92). An answer that
  differs in bytes is therefore compared as a set of series with equal labels and timestamps
  and values within a relative 1e-9, and the run lists the queries that needed it.
- [unsupported] and [invalid] queries are Scopegate's to refuse (an empty 500, nothing
  forwarded), whatever the engine would make of them; a [parse-error] query (which Prometheus
  2.42 refuses once printed) is compared as any other, since the engine reads both texts.
- The queries of ENGINE_DIFFERENCES, compared as each entry says.

Every request Scopegate forwarded must name the prefix, and neither header's value may appear
in Scopegate's log (debug level, which records every forwarded URL).

Usage: engine_test.py SCOPEGATE_BINARY
"""

import json
import math
import os
import secrets
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import isolation_test as iso  # noqa: E402

SECRET_HEADER = "X-Scope-Test"
RELATIVE_ERROR = 1e-9

# Queries of the corpus that VictoriaMetrics 1.79 answers in a way that cannot be compared as
# above: query -> (how, why). "error": both answers must be errors of the same status and
# errorType (the engine's message quotes the query text, which differs once confined); "skip":
# not compared; "bytes": compared byte for byte despite the query's tag.
ENGINE_DIFFERENCES = {
    "http_requests_total + on(job) up": (
        "error", "many-to-many matching, an execution error (422) on both sides"),
    "max_over_time(up offset 5m[30m:5m])": (
        "error", "the engine reads no subquery of a selector with an offset unless it is "
        "parenthesised, and refuses it (422), confined or not"),
    "08 + up": (
        "skip", "the engine refuses the number 08 (422, a leading 0 makes it octal); PromQL "
        "reads it as 8, and Scopegate forwards it printed as 8, which the engine answers"),
    "absent(up offset 1w)": (
        "bytes", "with an offset the engine copies no matcher into absent's labels, so the "
        "confined query's answer has no project_id either"),
}

_rounded = set()  # queries whose answers agreed only as sets within RELATIVE_ERROR
_rounded_lock = threading.Lock()


def error_kind(body):
    try:
        doc = json.loads(body)
    except ValueError:
        return ("not JSON", body[:200])
    return (doc.get("status"), doc.get("errorType"))


def _close(a, b):
    if a == b:
        return True
    try:
        x, y = float(a), float(b)
    except (TypeError, ValueError):
        return False
    return math.isfinite(x) and math.isfinite(y) and \
        abs(x - y) <= RELATIVE_ERROR * max(abs(x), abs(y))


def _samples_close(a, b):
    """[t, "v"] or a list of them, timestamps equal and values close."""
    if a == b:
        return True
    if a and isinstance(a[0], list):
        return len(a) == len(b) and all(_samples_close(x, y) for x, y in zip(a, b))
    return len(a) == len(b) == 2 and a[0] == b[0] and _close(a[1], b[1])


def same_but_order_and_rounding(got_body, want_body):
    """Whether two success answers hold the same series, in any order, with equal labels and
    timestamps and values within RELATIVE_ERROR."""
    got, want = json.loads(got_body), json.loads(want_body)
    gd, wd = got.pop("data", None), want.pop("data", None)
    if got != want or not isinstance(gd, dict) or not isinstance(wd, dict):
        return False
    gr, wr = gd.pop("result", None), wd.pop("result", None)
    if gd != wd or not isinstance(gr, list) or not isinstance(wr, list):
        return False
    if gd.get("resultType") not in ("vector", "matrix"):
        return _samples_close(gr, wr)  # a scalar or a string: one sample

    def key(series):
        return json.dumps(series.get("metric"), sort_keys=True)

    gr, wr = sorted(gr, key=key), sorted(wr, key=key)
    return len(gr) == len(wr) and all(
        key(g) == key(w) and set(g) == set(w) and
        all(_samples_close(g[k], w[k]) for k in g if k != "metric")
        for g, w in zip(gr, wr))


def compare(tag, query, got, want):
    """Scopegate's answer got against p1-only's want; None when they agree."""
    if tag in iso.REFUSED_TAGS:
        if got.status != 500 or got.body:
            return "Scopegate did not refuse it with an empty 500: %r" % got
        return None
    how = ENGINE_DIFFERENCES.get(query, ("",))[0]
    if how == "skip":
        return None
    if got.status != want.status:
        return "status %d through Scopegate, %d from p1-only (%r / %r)" % (
            got.status, want.status, got.body[:300], want.body[:300])
    if how == "error":
        if want.status == 200 or error_kind(got.body) != error_kind(want.body):
            return "want errors of one kind:\n  scopegate %r\n  p1-only   %r" % (
                got.body[:300], want.body[:300])
        return None
    if tag == "[absent]" and how != "bytes":
        return iso.compare(tag, query, got, want)
    if got.body == want.body:
        return None
    if same_but_order_and_rounding(got.body, want.body):
        with _rounded_lock:
            _rounded.add(query)
        return None
    return iso.compare(None, query, got, want)


def run(binary):
    corpus = iso.load_corpus(iso.CORPUS)
    unknown = set(ENGINE_DIFFERENCES) - {q for _, q in corpus}
    if unknown:
        print("ENGINE_DIFFERENCES names queries outside the corpus: %r" % sorted(unknown))
        return 1
    secret = "sg-secret-" + secrets.token_hex(16)
    t0 = time.monotonic()
    with harness.Harness(binary, "engine") as h:
        full = h.victoria("full", auth=("scopegate", secrets.token_hex(16)))
        oracle = h.victoria("p1-only").at_prefix()
        backend = iso.p1_session(h)
        gw = h.scopegate(None, backend=backend, flags=[
            "--prometheus-url=" + full.url,
            "--prometheus-header=Authorization: " + full.authorization,
            "--prometheus-header=%s: %s" % (SECRET_HEADER, secret)])
        iso.check_oracle(full.at_prefix(), oracle,
                         lambda a, b: same_but_order_and_rounding(a.body, b.body))
        # Only a request that carries the credential gets an answer from full.
        bare = full.get(full.PREFIX + "/api/v1/query", {"query": "up", "time": str(iso.END)})
        if bare.status != 401:
            raise AssertionError("full answered a request without its credential: %r" % bare)

        def check(i, tag, q, path, params):
            return iso.check_one(gw, oracle, i, tag, q, path, params, compare_fn=compare)

        failures = iso.run_cases(gw, oracle, corpus, check)

        forwarded = iso.forwarded_queries(gw)
        elsewhere = [u for u in forwarded if not u.startswith(full.url + "/api/v1/")]
        if not forwarded or elsewhere:
            failures.append(("(all)", "", {}, "%d requests forwarded, %d not under %s: %r"
                             % (len(forwarded), len(elsewhere), full.url, elsewhere[:3])))
        log = gw.log()
        for name, value in ((SECRET_HEADER, secret), ("Authorization", full.authorization)):
            if value in log:
                failures.append(("(all)", "", {}, "the value of %s is in Scopegate's log" % name))

        status = iso.report(h, gw, backend, failures)
        if _rounded:
            print("agreed as sets of series within rounding: %d queries" % len(_rounded))
            for q in sorted(_rounded):
                print("  %r" % q)
        print("engine: %d queries (%d compared otherwise) x %d evaluations = %d cases, "
              "%d failures, %.0f s" % (len(corpus), len(ENGINE_DIFFERENCES),
                                       len(iso.evaluations()),
                                       len(corpus) * len(iso.evaluations()), len(failures),
                                       time.monotonic() - t0))
        return status


# ctest reads this status as "skipped" (SKIP_RETURN_CODE in tests/e2e/CMakeLists.txt).
SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    if shutil.which("victoria-metrics") is None:
        print("e2e_engine skipped: victoria-metrics is not installed "
              "(Debian's package victoria-metrics; scripts/install-deps.sh installs it)")
        return SKIPPED
    return run(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
