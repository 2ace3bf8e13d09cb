// The answer filters on answers shaped as Prometheus writes them: a rules answer whose
// alerting rules each hold alerts of several projects, and an alerts answer, of a given size
// in KiB (the argument). One project keeps a quarter of the alerts. The rate in bytes/s says
// how long a filter holds a thread per answer byte, which sets kInlineAnswerBytes.
#include <string>

#include <benchmark/benchmark.h>

#include "src/gateway/answer_filters.h"

namespace scopegate {
namespace {

std::string Alert(int i) {
  return R"({"labels":{"alertname":"HighLatency","instance":"10.0.0.)" + std::to_string(i % 250) +
         R"(:8080","job":"api","project_id":"p)" + std::to_string(i % 4) +
         R"(","severity":"page"},"annotations":{"summary":"p99 latency \u003e 1s on )" +
         std::to_string(i) + R"("},"state":"firing","activeAt":"2023-11-14T22:13:20.123Z",)"
                             R"("value":"1.2345e+00"})";
}

std::string RulesAnswer(std::size_t bytes) {
  std::string body = R"({"status":"success","data":{"groups":[)";
  for (int g = 0, i = 0; body.size() < bytes; ++g) {
    body += (g ? "," : "") + std::string(R"({"name":"group)") + std::to_string(g) +
            R"(","file":"/etc/prometheus/rules.yml","rules":[)";
    for (int r = 0; r < 10; ++r) {
      body += (r ? "," : "") +
              std::string(R"({"state":"firing","name":"HighLatency","query":"histogram_quantile)"
                          R"((0.99, rate(x[5m])) \u003e 1","duration":300,"labels":{},)"
                          R"("annotations":{},"alerts":[)");
      for (int a = 0; a < 8; ++a, ++i) body += (a ? "," : "") + Alert(i);
      body += R"(],"health":"ok","evaluationTime":0.000312,)"
              R"("lastEvaluation":"2023-11-14T22:13:20Z","type":"alerting"})";
    }
    body += R"(],"interval":15,"limit":0,"evaluationTime":0.003,)"
            R"("lastEvaluation":"2023-11-14T22:13:20Z"})";
  }
  return body + "]}}";
}

std::string AlertsAnswer(std::size_t bytes) {
  std::string body = R"({"status":"success","data":{"alerts":[)";
  for (int i = 0; body.size() < bytes; ++i) body += (i ? "," : "") + Alert(i);
  return body + "]}}";
}

void BM_FilterRules(benchmark::State& state) {
  const std::string answer = RulesAnswer(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    auto kept = FilterRules(json_filter::Source{answer}, "p1");
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_FilterRules)->Arg(16)->Arg(64)->Arg(1024);

void BM_FilterAlerts(benchmark::State& state) {
  const std::string answer = AlertsAnswer(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    auto kept = FilterAlerts(json_filter::Source{answer}, "p1");
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_FilterAlerts)->Arg(16)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace scopegate

BENCHMARK_MAIN();
