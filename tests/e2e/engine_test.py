#!/usr/bin/python3
"""The isolation proof through a Prometheus-compatible engine at a path prefix.

Two VictoriaMetrics servers (scripts/victoria.sh): "full" and "p1-only", over the data sets of
the Prometheus proof (isolation_test.py). Scopegate reaches full's query API under /prometheus
through --prometheus-url, sending a secret static header (--prometheus-header). For every query
of isolation_corpus.txt at every evaluation of isolation_test.py, the answer through Scopegate
to a p1 caller must equal the answer of p1-only, asked directly under its /prometheus prefix,
to the unchanged query: byte for byte, status included, with these exceptions:

- an error answer is compared by status and errorType: the engine's messages quote the query
  text, which differs once confined;
- [unsupported] and [invalid] queries are Scopegate's to refuse (an empty 500, nothing
  forwarded), whatever the engine would make of them;
- the queries of ENGINE_DIFFERENCES, compared as each entry says.

Every request Scopegate forwarded must name the prefix, and the secret must never appear in
Scopegate's log (debug level, which records every forwarded URL).

Usage: engine_test.py SCOPEGATE_BINARY
"""

import json
import os
import secrets
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import isolation_test as iso  # noqa: E402

SECRET_HEADER = "X-Scope-Test"

# Queries of the corpus whose answers this engine (VictoriaMetrics 1.79) makes incomparable
# between a confined query on full data and the query itself on p1's data: query -> (how it is
# compared, why). "status" compares the status and errorType alone; "skip" nothing.
ENGINE_DIFFERENCES = {
}


def error_kind(body):
    try:
        doc = json.loads(body)
    except ValueError:
        return ("not JSON", body[:200])
    return (doc.get("status"), doc.get("errorType"))


def compare(tag, query, got, want):
    """Scopegate's answer got against p1-only's want; None when they agree."""
    if tag in iso.REFUSED_TAGS:
        if got.status != 500 or got.body:
            return "Scopegate did not refuse it with an empty 500: %r" % got
        return None
    how = ENGINE_DIFFERENCES.get(query, ("bodies",))[0]
    if how == "skip":
        return None
    if got.status != want.status:
        return "status %d through Scopegate, %d from p1-only (%r / %r)" % (
            got.status, want.status, got.body[:300], want.body[:300])
    if want.status != 200 or how == "status":
        if error_kind(got.body) != error_kind(want.body):
            return "errors differ:\n  scopegate %r\n  p1-only   %r" % (got.body[:300],
                                                                    want.body[:300])
        return None
    return iso.compare(tag, query, got, want)


def run(binary):
    corpus = iso.load_corpus(iso.CORPUS)
    unknown = set(ENGINE_DIFFERENCES) - {q for _, q in corpus}
    if unknown:
        print("ENGINE_DIFFERENCES names queries outside the corpus: %r" % sorted(unknown))
        return 1
    secret = "sg-secret-" + secrets.token_hex(16)
    t0 = time.monotonic()
    with harness.Harness(binary, "engine") as h:
        full = h.victoria("full")
        oracle = h.victoria("p1-only").at_prefix()
        backend = iso.p1_session(h)
        gw = h.scopegate(None, backend=backend, flags=[
            "--prometheus-url=" + full.url,
            "--prometheus-header=%s: %s" % (SECRET_HEADER, secret)])
        iso.check_oracle(full.at_prefix(), oracle)

        def check(i, tag, q, path, params):
            return iso.check_one(gw, oracle, i, tag, q, path, params, compare_fn=compare)

        failures = iso.run_cases(gw, oracle, corpus, check)

        forwarded = iso.forwarded_queries(gw)
        elsewhere = [u for u in forwarded if not u.startswith(full.url + "/api/v1/")]
        if not forwarded or elsewhere:
            failures.append(("(all)", "", {}, "%d requests forwarded, %d not under %s: %r"
                             % (len(forwarded), len(elsewhere), full.url, elsewhere[:3])))
        if secret in gw.log():
            failures.append(("(all)", "", {}, "the secret header value is in Scopegate's log"))

        status = iso.report(h, gw, backend, failures)
        print("engine: %d queries (%d compared otherwise) x %d evaluations = %d cases, "
              "%d failures, %.0f s" % (len(corpus), len(ENGINE_DIFFERENCES),
                                       len(iso.evaluations()),
                                       len(corpus) * len(iso.evaluations()), len(failures),
                                       time.monotonic() - t0))
        return status


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    return run(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
