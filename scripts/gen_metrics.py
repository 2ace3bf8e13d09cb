#!/usr/bin/python3
"""Writes the deterministic OpenMetrics test data that scripts/prometheus.sh backfills.

Two data sets come from one model, so they cannot drift apart:
  full     every series of the model: several projects (p1, p2, p3, p10 whose id extends p1,
           and "p1 " with a trailing blank), series without project_id, series written with
           project_id="" (Prometheus stores them without the label), awkward label values and
           metric names with ":";
  p1-only  exactly the series of "full" whose project_id is "p1".

Samples run every 15 s over the two hours that end at END (1700000000), so every query that
names its evaluation time explicitly gets the same answer on every run.

Usage: gen_metrics.py full|p1-only [OUTPUT]   (standard output without OUTPUT)
"""

import math
import sys
import zlib

END = 1700000000
STEP = 15
START = END - 2 * 3600
TIMES = range(START, END + 1, STEP)

PROJECTS = ["p1", "p2", "p3", "p10", "p1 "]
BUCKETS = ["0.05", "0.1", "0.25", "0.5", "1", "2.5", "+Inf"]
AWKWARD_PATHS = ['/a"quoted"/b', "C:\\temp\\x", "line1\nline2", "/größe/✓/日本"]


class Rng:
    """A small linear congruential generator seeded from text, stable across Python versions."""

    def __init__(self, seed_text):
        self.state = zlib.crc32(seed_text.encode()) or 1

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 33) / float(1 << 31)


def key_of(name, labels):
    return name + "{" + ",".join(f"{k}={v}" for k, v in sorted(labels.items())) + "}"


def counter_values(name, labels, base_rate, reset_at=None):
    rng = Rng(key_of(name, labels))
    total = 0
    out = []
    for t in TIMES:
        if reset_at is not None and t == reset_at:
            total = 0
        total += int(base_rate * STEP * (0.5 + rng.next()))
        out.append((t, total))
    return out


def gauge_values(name, labels, base, amplitude, until=None, digits=3):
    rng = Rng(key_of(name, labels))
    phase = rng.next() * 2 * math.pi
    out = []
    for t in TIMES:
        if until is not None and t > until:
            break
        v = base + amplitude * math.sin((t - START) / 1800.0 + phase) + amplitude * 0.1 * rng.next()
        out.append((t, round(v, digits)))
    return out


def histogram_values(name, labels, scale):
    """Cumulative bucket counts, sum and count per time: [(t, [bucket counts...], sum, count)]."""
    rng = Rng(key_of(name, labels))
    bounds = [float(b) for b in BUCKETS[:-1]]
    counts = [0] * len(BUCKETS)
    total_sum = 0.0
    out = []
    for t in TIMES:
        for _ in range(int(3 + 5 * rng.next())):
            v = rng.next() ** 2 * 3.0 * scale
            total_sum += v
            for i, b in enumerate(bounds):
                if v <= b:
                    counts[i] += 1
            counts[-1] += 1
        out.append((t, list(counts), round(total_sum, 4), counts[-1]))
    return out


def model():
    """Returns [(family name, type, [(labels, samples)])], in output order.

    Counter and gauge samples are [(t, value)]; histogram samples as histogram_values gives them.
    """
    fams = {}

    def add(family, kind, labels, samples):
        fams.setdefault(family, (kind, []))[1].append((labels, samples))

    for pi, p in enumerate(PROJECTS):
        api_instances = ["10.0.%d.1:8080" % pi, "10.0.%d.2:8080" % pi]
        web_instance = "10.0.%d.9:80" % pi
        for inst in api_instances:
            for method in ["GET", "POST"]:
                for code in ["200", "500"]:
                    lab = {"project_id": p, "job": "api", "instance": inst, "method": method,
                           "code": code}
                    rate = (4.0 if code == "200" else 0.3) * (2 if method == "GET" else 1) * (pi + 1)
                    add("http_requests", "counter", lab, counter_values("http_requests", lab, rate))
        for code in ["200", "404"]:
            lab = {"project_id": p, "job": "web", "instance": web_instance, "method": "GET",
                   "code": code}
            add("http_requests", "counter", lab,
                counter_values("http_requests", lab, 2.0 if code == "200" else 0.2))

        for i, inst in enumerate(api_instances + [web_instance]):
            job = "api" if i < 2 else "web"
            down = p == "p1" and i == 1
            lab = {"project_id": p, "job": job, "instance": inst}
            add("up", "gauge", lab, [(t, 0 if down and t > END - 1800 else 1) for t in TIMES])
            lab = {"project_id": p, "job": job, "instance": inst}
            add("node_memory_usage_bytes", "gauge", lab,
                gauge_values("node_memory_usage_bytes", lab, 2e9 * (pi + 1), 3e8, digits=0))
            lab = {"project_id": p, "job": job, "instance": inst, "version": "1.%d.%d" % (pi, i % 2)}
            add("build_info", "gauge", lab, [(t, 1) for t in TIMES])

        for inst in (api_instances if p in ("p1", "p2") else api_instances[:1]):
            lab = {"project_id": p, "job": "api", "instance": inst}
            add("request_duration_seconds", "histogram", lab,
                histogram_values("request_duration_seconds", lab, 0.3 * (pi + 1)))

        for job in ["api", "web"]:
            lab = {"project_id": p, "job": job}
            add("job:http_requests:rate5m", "gauge", lab,
                gauge_values("job:http_requests:rate5m", lab, 10.0 * (pi + 1), 2.0))

        lab = {"project_id": p, "job": "api", "instance": api_instances[0]}
        add("process_restarts", "counter", lab,
            counter_values("process_restarts", lab, 0.05, reset_at=END - 3600 + 15 * pi))

        lab = {"project_id": p, "sensor": "s%d" % pi, "room": "lab"}
        add("temperature_celsius", "gauge", lab,
            gauge_values("temperature_celsius", lab, 2.0 - pi, 8.0))

        lab = {"project_id": p, "job": "batch"}
        add("batch_last_success_timestamp_seconds", "gauge", lab,
            [(t, t - t % 600) for t in TIMES if t <= END - 3600])

        for j, path in enumerate(AWKWARD_PATHS):
            lab = {"project_id": p, "path": path, "name": ["größe", "naïve ✓", "日本", 'x"\\y'][j]}
            add("weird_labels", "gauge", lab, gauge_values("weird_labels", lab, j, 1.0))

        lab = {"project_id": p, "Project_ID": "p2", "project": "p3"}
        add("tenant_info", "gauge", lab, [(t, pi + 1) for t in TIMES])

    # Series that exist only in other projects: absent() and friends differ for p1 here.
    for p in ["p2", "p10"]:
        lab = {"project_id": p, "job": "api"}
        add("other_only_metric", "gauge", lab, gauge_values("other_only_metric", lab, 5, 1))

    # A label name ("cost_center") that only another project's series carry.
    lab = {"project_id": "p2", "job": "billing", "cost_center": "cc-7"}
    add("invoice_amount", "gauge", lab, gauge_values("invoice_amount", lab, 100, 10))

    # Series without a project: never visible to a confined caller.
    for inst in ["localhost:9090", "localhost:9100"]:
        lab = {"job": "prometheus", "instance": inst}
        add("up", "gauge", lab, [(t, 1) for t in TIMES])
        add("http_requests", "counter",
            {"job": "prometheus", "instance": inst, "method": "GET", "code": "200"},
            counter_values("http_requests", lab, 1.5))
    lab = {"Project_ID": "p1", "project": "p1", "job": "api"}
    add("tenant_info", "gauge", lab, [(t, 100) for t in TIMES])
    lab = {"job": "api", "project_id_x": "p1"}
    add("node_memory_usage_bytes", "gauge", lab,
        gauge_values("node_memory_usage_bytes", lab, 1e9, 1e8, digits=0))
    # Written with an empty project_id, which Prometheus stores without the label.
    lab = {"project_id": "", "job": "node", "instance": "10.9.9.9:9100"}
    add("up", "gauge", lab, [(t, 1) for t in TIMES])
    lab = {"project_id": "", "sensor": "outdoor", "room": "roof"}
    add("temperature_celsius", "gauge", lab, gauge_values("temperature_celsius", lab, -3.0, 5.0))

    return [(name, kind, series) for name, (kind, series) in fams.items()]


def select(dataset):
    if dataset == "full":
        keep = lambda labels: True
    elif dataset == "p1-only":
        keep = lambda labels: labels.get("project_id") == "p1"
    else:
        raise SystemExit("unknown data set %r (want full or p1-only)" % dataset)
    out = []
    for name, kind, series in model():
        kept = [s for s in series if keep(s[0])]
        if kept:
            out.append((name, kind, kept))
    return out


def escape(value):
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def label_text(labels, extra=()):
    items = list(sorted(labels.items())) + list(extra)
    return "{" + ",".join('%s="%s"' % (k, escape(v)) for k, v in items) + "}"


def fmt(v):
    return repr(v) if isinstance(v, float) else str(v)


def write(dataset, out):
    for name, kind, series in select(dataset):
        out.write("# TYPE %s %s\n" % (name, kind))
        for labels, samples in series:
            if kind == "counter":
                ls = label_text(labels)
                for t, v in samples:
                    out.write("%s_total%s %s %d\n" % (name, ls, fmt(v), t))
            elif kind == "gauge":
                ls = label_text(labels)
                for t, v in samples:
                    out.write("%s%s %s %d\n" % (name, ls, fmt(v), t))
            else:
                plain = label_text(labels)
                bucket_labels = [label_text(labels, [("le", le)]) for le in BUCKETS]
                for t, counts, total, count in samples:
                    for bl, c in zip(bucket_labels, counts):
                        out.write("%s_bucket%s %d %d\n" % (name, bl, c, t))
                    out.write("%s_sum%s %s %d\n" % (name, plain, fmt(total), t))
                    out.write("%s_count%s %d %d\n" % (name, plain, count, t))
    out.write("# EOF\n")


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8") as f:
            write(argv[1], f)
    else:
        write(argv[1], sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
