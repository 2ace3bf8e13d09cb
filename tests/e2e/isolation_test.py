#!/usr/bin/python3
"""The isolation proof: a p1 caller sees through Scopegate exactly what a Prometheus holding
only p1's series shows.

Two real Prometheus servers: "full" (several projects, series without a project) and "p1-only"
(exactly full's series whose project_id is p1). For every query of isolation_corpus.txt, at
several explicit instants and ranges, the answer through Scopegate (session token of project
p1, Prometheus "full" behind it) must equal byte for byte, status included, the answer of
"p1-only" to the unchanged query. Tagged queries are checked as isolation_corpus.txt explains.

With --extended the corpus is isolation_corpus_extended.txt and Scopegate runs with the feature
extended-promql. With --gzip Scopegate runs with compression-passthrough and every request,
through Scopegate and to p1-only alike, accepts gzip: an answer of Prometheus must reach the
client in the coding p1-only chose for the same request (gzip), with Vary: Accept-Encoding,
and the decoded bodies are compared as above.

Usage: isolation_test.py [--extended] [--gzip] SCOPEGATE_BINARY
       isolation_test.py [--extended] --check-corpus   (no Scopegate: how the corpus behaves on
                                                        the two servers)
"""

import gzip
import json
import os
import re
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import END  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "isolation_corpus.txt")
EXTENDED_CORPUS = os.path.join(HERE, "isolation_corpus_extended.txt")
TOKEN = "tok-p1-isolation"
TAGS = ("[absent]", "[parse-error]", "[unsupported]", "[invalid]")
# Tags whose answer Scopegate writes itself, without asking Prometheus.
REFUSED_TAGS = ("[unsupported]", "[invalid]")
ATTEMPTS = 8

INSTANTS = [END, END - 1234, END - 5400]
RANGES = [(END - 3600, END, 300), (END - 6600, END - 1800, 97)]


def load_corpus(path=CORPUS):
    """[(tag or None, query)] in file order."""
    out, pending = [], None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if pending is None and (not line.strip() or line.startswith(";;")):
                continue
            if line.endswith("\\"):
                pending = (pending + "\n" if pending is not None else "") + line[:-1]
                continue
            text = (pending + "\n" if pending is not None else "") + line
            pending = None
            tag = None
            for t in TAGS:
                if text.startswith(t + " "):
                    tag, text = t, text[len(t) + 1:]
            out.append((tag, text))
    return out


def evaluations():
    """[(path, params)] at which every query is evaluated."""
    out = [("/api/v1/query", {"time": str(t)}) for t in INSTANTS]
    out += [("/api/v1/query_range", {"start": str(s), "end": str(e), "step": str(st)})
            for s, e, st in RANGES]
    return out


def ask(endpoint, path, query, params, headers=None, form=None):
    """One query. form: None for GET with everything in the URL; "body" for a POST whose
    form-encoded body holds the query while the other parameters stay in the URL (only URL
    parameters are forwarded); "url" for a POST with everything in the URL and an empty body."""
    if form == "body":
        return endpoint.post_form(path, {"query": query}, params=params, headers=headers)
    p = dict(params, query=query)
    if form == "url":
        return endpoint.post(path, p, headers=headers)
    return endpoint.get(path, p, headers=headers)


def without_project_label(body):
    """The answer with project_id removed from every result's labels (for [absent] only)."""
    doc = json.loads(body)
    for r in (doc.get("data") or {}).get("result") or []:
        if isinstance(r, dict):
            r.get("metric", {}).pop("project_id", None)
    return doc


def _position_free(body):
    """A Prometheus error answer with the "line:column: " positions taken out of its message."""
    doc = json.loads(body)
    doc["error"] = re.sub(r"\b\d+:\d+: ", "", doc.get("error", ""))
    return doc


def absent_matches(query, got_body, oracle_body):
    """Whether Scopegate's answer to an [absent] query fits the oracle's."""
    if "project_id" in query:
        # The selector's own project_id matchers meet the scoping one, and Prometheus keeps or
        # drops the label by rules of its own: only the rest is compared.
        return without_project_label(got_body) == without_project_label(oracle_body)
    want = json.loads(oracle_body)
    for r in want["data"]["result"]:
        r["metric"]["project_id"] = "p1"  # copied from the scoping matcher
    return json.loads(got_body) == want


def decoded(r):
    """r with its body decoded when its Content-Encoding is gzip."""
    if (r.header("Content-Encoding") or "").lower() != "gzip":
        return r
    return harness.Response(r.status, r.headers, gzip.decompress(r.body))


def coding_error(tag, got, want):
    """With gzip accepted on both sides: Prometheus's answer reaches the client in the coding
    p1-only chose for the same request, marked as varying by Accept-Encoding."""
    if tag in REFUSED_TAGS:
        return None  # Scopegate's own answer: compare() checks it is an empty 500
    coding, want_coding = got.header("Content-Encoding"), want.header("Content-Encoding")
    if coding != want_coding:
        return "Content-Encoding %r through Scopegate, %r from p1-only" % (coding, want_coding)
    if coding and "accept-encoding" not in (got.header("Vary") or "").lower():
        return "a %s answer whose Vary is %r" % (coding, got.header("Vary"))
    return None


def check_one(gw, oracle, index, tag, query, path, params, compare_fn=None, accept_gzip=False,
              codings=None):
    """Returns None when the case holds, else a description of the difference. codings, a
    list, gets the Content-Encoding of each answer through Scopegate."""
    compare_fn = compare_fn or compare
    headers = {"X-Auth-Token": TOKEN}
    oracle_headers = {}
    if accept_gzip:
        headers["Accept-Encoding"] = oracle_headers["Accept-Encoding"] = "gzip"
    form = (None, "body", None, "url")[index % 4]  # the same form on both sides
    for attempt in range(ATTEMPTS):
        got = ask(gw, path, query, params, headers, form)
        want = ask(oracle, path, query, params, oracle_headers, form)
        if codings is not None:
            codings.append(got.header("Content-Encoding"))
        err = coding_error(tag, got, want) if accept_gzip else None
        err = err or compare_fn(tag, query, decoded(got), decoded(want))
        # Prometheus lists some instant vectors in a varying order (its subquery and
        # histogram_quantile code iterates maps), so a difference in bytes is asked again; a
        # real difference stays.
        if err is None or not err.startswith("bodies differ"):
            return err
    return err


def compare(tag, query, got, want):
    """Scopegate's answer got against p1-only's want (both decoded); None when they agree."""
    if tag == "[unsupported]":
        if want.status != 200:
            return "corpus: Prometheus refuses it (%d %r)" % (want.status, want.body[:200])
        if got.status != 500 or got.body:
            return "Scopegate forwarded a query outside its language: %r" % got
        return None
    if tag == "[invalid]":
        if want.status == 200:
            return "corpus: Prometheus accepts it"
        if got.status != 500 or got.body:
            return "Scopegate did not refuse it with an empty 500: %r" % got
        return None
    if got.status != want.status:
        return "status %d through Scopegate, %d from p1-only (%r / %r)" % (
            got.status, want.status, got.body[:300], want.body[:300])
    if tag == "[absent]":
        if want.status == 200 and not absent_matches(query, got.body, want.body):
            return "absent answers differ beyond project_id:\n  scopegate %r\n  p1-only   %r" % (
                got.body[:400], want.body[:400])
        return None
    if tag == "[parse-error]":
        if want.status != 400 or _position_free(got.body) != _position_free(want.body):
            return "parse errors differ:\n  scopegate %r\n  p1-only   %r" % (got.body, want.body)
        return None
    if got.body != want.body:
        at = next((i for i, (a, b) in enumerate(zip(got.body, want.body)) if a != b),
                  min(len(got.body), len(want.body)))
        return "bodies differ at byte %d:\n  scopegate %r\n  p1-only   %r" % (
            at, got.body[max(0, at - 80):at + 160], want.body[max(0, at - 80):at + 160])
    return None


def check_oracle(full, oracle, same=lambda a, b: a.body == b.body):
    """The oracle must hold exactly full's series of project p1, or the proof proves nothing.
    same(a, b) tells whether two answers agree."""
    for path, params in evaluations():
        a = full.get(path, dict(params, query='{__name__=~".+",project_id="p1"}'))
        b = oracle.get(path, dict(params, query='{__name__=~".+"}'))
        if a.status != 200 or not same(a, b) or len(a.json()["data"]["result"]) < 40:
            raise AssertionError("p1-only is not full's p1 slice at %s %s" % (path, params))


def forwarded_queries(gw):
    return [r.get("msg", "") for r in gw.log_records() if r.get("level") == "debug"
            and "/api/v1/" in r.get("msg", "")]


def run_cases(gw, oracle, corpus, check):
    """check(index, tag, query, path, params) for every query of the corpus at every
    evaluation, 8 at a time; returns the failures as [(query, path, params, error)]."""
    cases = [(i, tag, q, path, params) for i, (tag, q) in enumerate(corpus)
             for path, params in evaluations()]
    lock = threading.Lock()
    failures = []

    def run(case):
        try:
            err = check(*case)
        except Exception as e:  # a broken connection is a failure of this case, not the run
            err = "exception: %r" % (e,)
        if err:
            with lock:
                failures.append(case[2:] + (err,))

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(run, cases))
    return failures


def report(h, gw, backend, failures):
    """Adds the run-wide checks to failures and prints them; returns the exit status."""
    # The cache keeps the backend out of all but the first validation.
    validations = len(backend.requests())
    if validations != 1:
        failures.append(("(all)", "", {}, "session backend asked %d times, want 1" % validations))
    for q, path, params, err in failures:
        print("FAIL %r %s %s\n  %s" % (q, path, params, err))
    if failures:
        print("--- last forwarded queries from Scopegate's log:")
        for line in forwarded_queries(gw)[-10:]:
            print("  " + line)
        h.failed = True
    return 1 if failures else 0


def p1_session(h):
    return h.session_backend({"sessions": [
        {"token": TOKEN, "document": {"project_id": "p1", "roles": [{"id": "member"}]}}]})


def run_isolation(binary, corpus_path=CORPUS, features=(), accept_gzip=False):
    corpus = load_corpus(corpus_path)
    t0 = time.monotonic()
    with harness.Harness(binary, "isolation") as h:
        full = h.prometheus("full")
        oracle = h.prometheus("p1-only")
        backend = p1_session(h)
        flags = ["--enable-feature=" + ",".join(features)] if features else []
        gw = h.scopegate(full, backend=backend, flags=flags)
        check_oracle(full, oracle)

        codings = []  # Content-Encoding of every answer through Scopegate

        def check(i, tag, q, path, params):
            return check_one(gw, oracle, i, tag, q, path, params, accept_gzip=accept_gzip,
                             codings=codings)

        failures = run_cases(gw, oracle, corpus, check)
        # Each answer's coding was held to p1-only's; none gzip at all would mean the mode
        # compared nothing compressed.
        if accept_gzip and "gzip" not in codings:
            failures.append(("(all)", "", {}, "no answer through Scopegate came gzip"))
        status = report(h, gw, backend, failures)
        tagged = sum(1 for t, _ in corpus if t)
        print("isolation%s: %d queries (%d tagged) x %d evaluations = %d cases, %d failures, "
              "%.0f s" % (" (gzip)" if accept_gzip else "", len(corpus), tagged,
                          len(evaluations()), len(corpus) * len(evaluations()), len(failures),
                          time.monotonic() - t0))
        return status


def check_corpus(corpus_path=CORPUS):
    """How the corpus behaves directly on the two servers, without Scopegate.

    Lists untagged queries that fail on p1-only, that give no data on p1-only at any
    evaluation, that give full's answer unchanged (so would not reveal a missing scope), and
    answers that change between two identical requests.
    """
    corpus = load_corpus(corpus_path)
    with harness.Harness("/bin/false", "corpus") as h:
        full = h.prometheus("full")
        oracle = h.prometheus("p1-only")
        check_oracle(full, oracle)
        counts = {"empty": 0, "same_as_full": 0, "error": 0}
        for tag, q in corpus:
            if tag in ("[unsupported]", "[invalid]"):
                r = oracle.get("/api/v1/query", {"query": q, "time": str(END)})
                ok = (r.status == 200) == (tag == "[unsupported]")
                if not ok:
                    print("TAG MISMATCH %s %r: %d %r" % (tag, q, r.status, r.body[:200]))
                continue
            data, same, errors = False, True, []
            for path, params in evaluations():
                a = ask(oracle, path, q, params)
                b = ask(oracle, path, q, params)
                f = ask(full, path, q, params)
                if a.body != b.body:
                    print("NONDETERMINISTIC %r %s" % (q, params))
                if f.body != a.body:
                    same = False
                if a.status != 200:
                    errors.append("%s %d %s" % (path, a.status, a.json().get("error")))
                    continue
                res = a.json()["data"]["result"]
                if res not in ([], None):
                    data = True
            if errors:
                counts["error"] += 1
                print("ERROR %r: %s" % (q, "; ".join(errors)))
            if not data:
                counts["empty"] += 1
                print("EMPTY on p1-only %r" % (q,))
            if same:
                counts["same_as_full"] += 1
                print("SAME on full %r" % (q,))
        print("corpus: %d queries; %d with an error somewhere, %d without data, %d not revealing"
              % (len(corpus), counts["error"], counts["empty"], counts["same_as_full"]))
    return 0


def main(argv):
    args = argv[1:]
    options = set()
    while args and args[0] in ("--extended", "--gzip"):
        options.add(args.pop(0))
    corpus = EXTENDED_CORPUS if "--extended" in options else CORPUS
    if args == ["--check-corpus"] and "--gzip" not in options:
        return check_corpus(corpus)
    if len(args) != 1:
        sys.stderr.write(__doc__)
        return 2
    features = (["extended-promql"] if "--extended" in options else []) + \
        (["compression-passthrough"] if "--gzip" in options else [])
    return run_isolation(args[0], corpus, features, accept_gzip="--gzip" in options)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
