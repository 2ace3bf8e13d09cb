// Cost per query of the query path's text work: ParseQuery + PrintQuery, and the whole
// scoping operation (parse, confine, print; or, for a repeated query, the thread's memo),
// over a corpus of dashboard-style queries of 20 to 400 bytes. The parse-only and
// regex-free variants show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/parse.h"
#include "expr/print.h"
#include "src/gateway/expression_adjuster.h"

namespace scopegate {
namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = {
      "up",
      R"q(up{job="node",instance="10.0.0.1:9100"})q",
      R"q(sum by (job) (rate(http_requests_total{code=~"5.."}[5m])))q",
      R"q(histogram_quantile(0.99, sum by (le, service) (rate(http_request_duration_seconds_bucket{service="api",env="prod"}[5m]))))q",
      R"q(100 - (avg by (instance) (irate(node_cpu_seconds_total{mode="idle"}[5m])) * 100))q",
      R"q(sum(rate(container_cpu_usage_seconds_total{namespace="default",pod=~"web-.*",container!=""}[1m])) by (pod) / sum(kube_pod_container_resource_limits{resource="cpu",namespace="default"}) by (pod))q",
      R"q(node_filesystem_avail_bytes{fstype!~"tmpfs|overlay",mountpoint="/"} / node_filesystem_size_bytes{fstype!~"tmpfs|overlay",mountpoint="/"} < 0.1)q",
      R"q(topk(10, sum by (instance) (rate(node_network_receive_bytes_total{device!="lo"}[5m]))))q",
      R"q(max_over_time(deriv(process_resident_memory_bytes{job="api"}[10m])[1h:1m]) > 0)q",
      R"q(increase(kube_pod_container_status_restarts_total{namespace=~"prod|staging"}[1h]) > 3)q",
      R"q(sum by (cluster, namespace) (kube_pod_status_phase{phase="Running"}) / on(cluster, namespace) group_left() sum by (cluster, namespace) (kube_pod_status_phase))q",
      R"q(label_replace(rate(haproxy_backend_http_responses_total{code="5xx",proxy=~"be_.*"}[5m]), "backend", "$1", "proxy", "be_(.*)") / ignoring(code) group_left sum without (code) (rate(haproxy_backend_http_responses_total[5m])))q",
      R"q(predict_linear(node_filesystem_free_bytes{job="node"}[6h], 4 * 3600) < 0 and node_filesystem_readonly{job="node"} == 0)q",
      R"q(count_values("version", build_info{job="api"}))q",
      R"q(avg_over_time(up{job="blackbox",instance=~"https://.*"}[1d] offset 1w))q",
  };
  return corpus;
}

size_t CorpusBytes() {
  size_t n = 0;
  for (const auto& q : Corpus()) n += q.size();
  return n;
}

// Reports the time per query of a benchmark that handles `n` queries per iteration.
void CountQueries(benchmark::State& state, std::size_t n) {
  state.counters["ns_per_query"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ParsePrintAll(const std::vector<std::string>& corpus) {
  for (const std::string& q : corpus) {
    auto parsed = expr::ParseQuery(q);
    std::string text = expr::PrintQuery(*parsed.value());
    benchmark::DoNotOptimize(text);
  }
}

void BM_ParsePrint(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) ParsePrintAll(corpus);
  CountQueries(state, corpus.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
}
BENCHMARK(BM_ParsePrint);

void BM_ParseOnly(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const std::string& q : corpus) {
      auto parsed = expr::ParseQuery(q);
      benchmark::DoNotOptimize(parsed);
    }
  }
  CountQueries(state, corpus.size());
}
BENCHMARK(BM_ParseOnly);

void BM_PrintOnly(benchmark::State& state) {
  std::vector<std::unique_ptr<expr::QueryExpr>> trees;
  for (const std::string& q : Corpus()) trees.push_back(std::move(expr::ParseQuery(q).value()));
  for (auto _ : state) {
    for (const auto& t : trees) {
      std::string text = expr::PrintQuery(*t);
      benchmark::DoNotOptimize(text);
    }
  }
  CountQueries(state, trees.size());
}
BENCHMARK(BM_PrintOnly);

// Each pass under a project of its own, so that no query is found in the thread's memo of
// confined texts: the whole work of a query seen for the first time.
void BM_Adjust(benchmark::State& state) {
  const auto& corpus = Corpus();
  std::uint64_t pass = 0;
  for (auto _ : state) {
    const ExpressionAdjuster adjuster("0123456789abcdef" + std::to_string(1000000000000000 + pass++));
    for (const std::string& q : corpus) {
      auto out = adjuster.Adjust(q);
      benchmark::DoNotOptimize(out);
    }
  }
  CountQueries(state, corpus.size());
}
BENCHMARK(BM_Adjust);

// The same queries again and again for one project, as a dashboard's refreshes: each is
// printed from the thread's memo.
void BM_AdjustRepeated(benchmark::State& state) {
  const auto& corpus = Corpus();
  const ExpressionAdjuster adjuster("0123456789abcdef0123456789abcdef");
  for (auto _ : state) {
    for (const std::string& q : corpus) {
      auto out = adjuster.Adjust(q);
      benchmark::DoNotOptimize(out);
    }
  }
  CountQueries(state, corpus.size());
}
BENCHMARK(BM_AdjustRepeated);

// The same corpus with every regex matcher turned into an equality matcher: the
// difference to BM_ParsePrint is the cost of compiling regexes.
void BM_ParsePrintNoRegex(benchmark::State& state) {
  std::vector<std::string> corpus;
  for (std::string q : Corpus()) {
    for (size_t at; (at = q.find("=~")) != std::string::npos;) q.replace(at, 2, "=");
    for (size_t at; (at = q.find("!~")) != std::string::npos;) q.replace(at, 2, "!=");
    corpus.push_back(q);
  }
  for (auto _ : state) ParsePrintAll(corpus);
  CountQueries(state, corpus.size());
}
BENCHMARK(BM_ParsePrintNoRegex);

}  // namespace
}  // namespace scopegate

BENCHMARK_MAIN();
