// Differential check against real Prometheus: every printed form of the test corpus must
// be accepted by promtool's parser (one recording rule per query).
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
// escapes them), so only quote and backslash need escaping.
std::string YamlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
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
  const auto is_number_word = [](const std::vector<std::string>& labels) {
    return std::any_of(labels.begin(), labels.end(), [](std::string l) {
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
  int refused = 0;  // rules promtool could not parse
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
  for (size_t at = 0; (at = run.output.find("could not parse expression", at)) != std::string::npos; ++at) {
    ++run.refused;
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

}  // namespace
}  // namespace scopegate::expr
