// Differential check against real Prometheus 2.42: every printed form of the test corpus
// must be accepted by promtool's parser (one recording rule per query). In the extended
// dialect promtool must also take every accept/refuse decision of the case table the same
// way, and accept exactly the calls the function table allows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "expr/parse.h"
#include "expr/print.h"
#include "tests/expr/extended_cases.h"
#include "tests/expr/query_generator.h"

namespace scopegate::expr {
namespace {

std::string FindPromtool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/promtool";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A YAML double-quoted scalar. Printed queries hold no control characters (the printer
// escapes them); written ones may hold line feeds.
std::string YamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Hand-picked queries covering every construct and written form.
const char* const kCorpus[] = {
    "up", R"(up{job="api",instance=~'web.*'})", R"({__name__="up",job="api"})", "up{} offset 120m",
    "rate(requests_total[300s] offset 1d)", "max_over_time(deriv(x[5m])[1h:60s])", "x[7d:] offset 1w",
    "SUM(x) BY (job, instance)", "sum without () (x)", "sum by () (x)", "topk by (job) (5, x)",
    "count_values('v', x)", "a+b*c", "(a+b)*c", "a > BOOL 0.5", "a * ON (x) GROUP_LEFT b",
    "a * ignoring() group_right(y) b", "a + ignoring () b", "a and on () b", "1 + ignoring() group_left x",
    "- -1", "-(a + b)", "+x", "1e6 * 0x1F * .5", "-Inf", "time()", R"(label_join(up, "a", ",", "b", "c"))",
    R"(up{path='say "hi"'})", "a + (b)[1h:]", "x[1h:] offset 1d", "010", "Inf", "nan", "0.1+0.2",
    R"('\x41')", R"("\xff")", "`a\nb`", "1 == bool 2", "--up", "-0", "1e-7", "123456789",
    R"(x{on="1",by="2",bool="3",inf="4"})", "sum by (inf, nan, offset) (x)", "foo:bar", "foo offset 5m[1h:]",
    R"(x{a="\u00a0\u2028\U0001F600é\x00\x7f"})", "histogram_quantile(0.9, sum by (le) (rate(x[5m])))",
    "quantile_over_time(0.5, x[1h])", "holt_winters(x[1h], 0.5, 0.5)", "predict_linear(x[1h], 3600)",
    R"q(label_replace(up, "a", "$1", "b", "(.*)"))q", "round(x)", "round(x, 5)", "hour()", "vector(1)",
    "scalar(x) * 2", "absent(nonexistent)", "sort_desc(sum(x) by (job))", "a or b and c unless d",
    "a == bool on(x) group_right(y) b", "-a ^ 2", "2 ^ 3 ^ 2", "sum(x) by (a)",
    "stddev without (instance) (x) / on() group_left count(x)", "count_values(\"project_id\", up)",
};

// Forms of the gateway's language that Prometheus 2.42, a later generation, reads
// differently and refuses: a subquery suffix after a chain applies to the whole chain here
// but to the last operand there, and "inf"/"nan" are numbers there even in label lists.
bool NewerGenerationRefuses(const QueryExpr& e) {
  const auto is_number_word = [](const LabelList& labels) {
    return std::any_of(labels.begin(), labels.end(), [](std::string_view name) {
      std::string l(name);
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l == "inf" || l == "nan";
    });
  };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Subquery>) {
          return std::holds_alternative<BinaryOperation>(n.inner->node) ||
                 std::holds_alternative<UnaryOperation>(n.inner->node) || NewerGenerationRefuses(*n.inner);
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          return is_number_word(n.grouping) || NewerGenerationRefuses(*n.inner) ||
                 (n.param && NewerGenerationRefuses(*n.param));
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          return (n.matching && (is_number_word(n.matching->labels) || is_number_word(n.matching->include))) ||
                 NewerGenerationRefuses(*n.lhs) || NewerGenerationRefuses(*n.rhs);
        } else if constexpr (std::is_same_v<T, UnaryOperation> || std::is_same_v<T, Parenthesized>) {
          return NewerGenerationRefuses(*n.inner);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          return std::any_of(n.args.begin(), n.args.end(), [](const ExprPtr& a) { return NewerGenerationRefuses(*a); });
        } else {
          return false;
        }
      },
      e.node);
}

struct PromtoolRun {
  int refused = 0;                // rules promtool could not parse
  std::vector<bool> refused_at;   // by rule index
  std::string output;
};

PromtoolRun CheckRules(const std::string& promtool, const std::vector<std::string>& exprs) {
  const auto dir = std::filesystem::temp_directory_path() / ("expr_promtool_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto rules = dir / "rules.yml";
  {
    std::ofstream out(rules);
    out << "groups:\n  - name: corpus\n    rules:\n";
    for (size_t i = 0; i < exprs.size(); ++i) {
      out << "      - record: r" << i << "\n        expr: " << YamlQuoted(exprs[i]) << "\n";
    }
  }
  PromtoolRun run;
  const std::string cmd = promtool + " check rules --lint=none " + rules.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  pclose(p);
  std::filesystem::remove_all(dir);
  // One line per refused rule: `FILE: L:C: group "corpus", rule N, "rI": could not parse ...`.
  run.refused_at.assign(exprs.size(), false);
  for (size_t at = 0; (at = run.output.find("could not parse expression", at)) != std::string::npos; ++at) {
    ++run.refused;
    const size_t name = run.output.rfind("\"r", at);
    if (name != std::string::npos) {
      const size_t index = std::strtoul(run.output.c_str() + name + 2, nullptr, 10);
      if (index < exprs.size()) run.refused_at[index] = true;
    }
  }
  return run;
}

TEST(PromtoolTest, PrintedFormsParseInPrometheus) {
  const std::string promtool = FindPromtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";

  std::vector<std::string> accepted, refused;
  const auto add = [&](const std::string& q) {
    auto parsed = ParseQuery(q);
    ASSERT_TRUE(parsed.ok()) << q << ": " << parsed.error();
    (NewerGenerationRefuses(*parsed.value()) ? refused : accepted).push_back(PrintQuery(*parsed.value()));
  };
  for (const char* q : kCorpus) add(q);
  testing::QueryGenerator gen(42);
  for (int i = 0; i < 3000; ++i) add(gen.Query());

  const PromtoolRun ok = CheckRules(promtool, accepted);
  EXPECT_EQ(ok.refused, 0) << ok.output.substr(0, 20000);
  EXPECT_NE(ok.output.find("SUCCESS: " + std::to_string(accepted.size()) + " rules found"), std::string::npos)
      << ok.output.substr(0, 2000);

  // The known differences are exactly that: Prometheus 2.42 refuses every one of them.
  ASSERT_FALSE(refused.empty());
  const PromtoolRun differs = CheckRules(promtool, refused);
  EXPECT_EQ(differs.refused, static_cast<int>(refused.size())) << differs.output.substr(0, 20000);
}

// Production rules of the kind the public Kubernetes and node monitoring bundles hold,
// written for this test, that need the extended dialect.
const char* const kProductionRules[] = {
    R"(group by (namespace, workload, workload_type) (kube_pod_owner{job="kube-state-metrics"}))",
    R"(count by (cluster, namespace) (
       group by (cluster, namespace, pod) (kube_pod_info{job="kube-state-metrics"})))",
    R"(kube_pod_container_resource_requests{resource="cpu"} * on (namespace, pod) group_left ()
       max by (namespace, pod) (kube_pod_status_phase{phase=~"Pending|Running"} == 1))",
    R"(1 - avg without (cpu) (
       sum without (mode) (rate(node_cpu_seconds_total{mode=~"idle|iowait"}[5m]))))",
    R"(predict_linear(node_filesystem_avail_bytes{fstype!=""}[6h], 4 * 60 * 60) < 0
       and node_filesystem_readonly{fstype!=""} == 0)",
    R"(absent_over_time(up{job="kubelet"}[15m]) == 1)",
    R"(present_over_time(kube_node_status_condition{condition="Ready",status="true"}[1h30m]))",
    R"(last_over_time(kube_pod_container_status_restarts_total[10m] @ end())
       - kube_pod_container_status_restarts_total offset 10m)",
    R"(clamp(sum by (le) (rate(apiserver_request_duration_seconds_bucket[5m]))
       / ignoring (le) group_left sum(rate(apiserver_request_duration_seconds_count[5m])), 0, 1))",
    R"(histogram_fraction(0, 0.25, sum(rate(http_request_duration_seconds[5m]))))",
    R"(sgn(deriv(node_memory_MemAvailable_bytes[30m]))
       * deg(atan(rate(x[5m]))) atan2 rad(pi() * vector(1)))",
    R"(day_of_year() == 1 and on () hour() < 6)",
};

TEST(PromtoolTest, ExtendedDialectDecidesAsPrometheusDoes) {
  const std::string promtool = FindPromtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";

  std::vector<std::string> queries, printed;
  for (const auto& c : testing::kExtendedCases) queries.push_back(c.query);
  const PromtoolRun run = CheckRules(promtool, queries);
  for (size_t i = 0; i < queries.size(); ++i) {
    const bool ours = testing::kExtendedCases[i].printed != nullptr;
    EXPECT_EQ(!run.refused_at[i], ours) << queries[i];
    if (ours) printed.push_back(testing::kExtendedCases[i].printed);
  }

  // The deliberate difference: Prometheus accepts these "@" times.
  const std::vector<std::string> narrower(std::begin(testing::kRefusedThoughPrometheusAccepts),
                                          std::end(testing::kRefusedThoughPrometheusAccepts));
  EXPECT_EQ(CheckRules(promtool, narrower).refused, 0);

  // Every printed form, of the table, of production rules and of generated queries.
  for (const char* q : kProductionRules) {
    auto parsed = ParseQuery(q, Dialect::Extended);
    ASSERT_TRUE(parsed.ok()) << q << ": " << parsed.error();
    printed.push_back(PrintQuery(*parsed.value()));
  }
  testing::QueryGenerator gen(43, Dialect::Extended);
  for (int i = 0; i < 3000; ++i) {
    const std::string q = gen.Query();
    auto parsed = ParseQuery(q, Dialect::Extended);
    ASSERT_TRUE(parsed.ok()) << q << ": " << parsed.error();
    printed.push_back(PrintQuery(*parsed.value()));
  }
  const PromtoolRun ok = CheckRules(promtool, printed);
  EXPECT_EQ(ok.refused, 0) << ok.output.substr(0, 20000);
  EXPECT_NE(ok.output.find("SUCCESS: " + std::to_string(printed.size()) + " rules found"), std::string::npos)
      << ok.output.substr(0, 2000);
}

// A text of type `t` for a function argument.
std::string ArgumentOf(ExprType t) {
  switch (t) {
    case ExprType::Scalar: return "1";
    case ExprType::InstantVector: return "x";
    case ExprType::RangeVector: return "x[5m]";
    case ExprType::String: return "\"s\"";
  }
  return "";
}

std::string Call(const FunctionSpec& f, size_t n, ExprType replace_first = ExprType::String, bool replace = false) {
  std::string s = std::string(f.name) + "(";
  for (size_t i = 0; i < n; ++i) {
    ExprType t = f.argTypes.empty() ? ExprType::InstantVector : f.argTypes[std::min(i, f.argTypes.size() - 1)];
    if (i == 0 && replace) t = replace_first;
    s += (i ? ", " : "") + ArgumentOf(t);
  }
  return s + ")";
}

// For every function of the extended table: the calls with the fewest and the most
// arguments it allows, one too few, one too many and a first argument of the wrong type.
// The parser and promtool must take each of them the same way.
TEST(PromtoolTest, FunctionTableMatchesPrometheus) {
  const std::string promtool = FindPromtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";

  std::vector<std::string> calls;
  for (const FunctionSpec& f : AllFunctions()) {
    const size_t declared = f.argTypes.size();
    const size_t least = f.variadic == 0 ? declared : declared - 1;
    const size_t most = f.variadic == -1 ? declared + 2 : declared;
    calls.push_back(Call(f, least));
    calls.push_back(Call(f, most));
    if (least > 0) calls.push_back(Call(f, least - 1));
    if (f.variadic != -1) calls.push_back(Call(f, most + 1));
    if (declared > 0) {
      const ExprType wrong = f.argTypes[0] == ExprType::Scalar ? ExprType::InstantVector : ExprType::Scalar;
      calls.push_back(Call(f, declared, wrong, true));
    }
  }
  const PromtoolRun run = CheckRules(promtool, calls);
  int accepted = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const bool ours = ParseQuery(calls[i], Dialect::Extended).ok();
    accepted += ours;
    EXPECT_EQ(!run.refused_at[i], ours) << calls[i];
  }
  EXPECT_GE(accepted, 140);
}

}  // namespace
}  // namespace scopegate::expr
