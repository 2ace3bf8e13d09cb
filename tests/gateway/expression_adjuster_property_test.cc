// Property: for random well-typed queries and random project ids (hostile bytes included),
// every selector of the forwarded text, read back, holds the equality matcher
// project_id="<id>", so it can only select that project's series. (It need not be the
// first "project_id" matcher of the re-read text: matchers print in sorted order.) The
// unrestricted caller loses exactly the first "project_id" matcher of each selector. Both
// properties hold in both dialects; in the extended one the re-read text also keeps every
// selector (none hides behind an "@" or an offset) with its modifiers.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "expr/parse.h"
#include "src/gateway/expression_adjuster.h"
#include "tests/expr/query_generator.h"

namespace scopegate {
namespace {

// The matcher lists of all selectors of a tree, in a fixed walk order.
void CollectSelectors(expr::QueryExpr& e, std::vector<expr::MatcherList*>* out) {
  std::visit(
      [out](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::InstantSelector> || std::is_same_v<T, expr::RangeSelector>) {
          out->push_back(&n.matchers);
        } else if constexpr (std::is_same_v<T, expr::Subquery> || std::is_same_v<T, expr::UnaryOperation> ||
                             std::is_same_v<T, expr::Parenthesized>) {
          CollectSelectors(*n.inner, out);
        } else if constexpr (std::is_same_v<T, expr::Aggregation>) {
          if (n.param) CollectSelectors(*n.param, out);
          CollectSelectors(*n.inner, out);
        } else if constexpr (std::is_same_v<T, expr::BinaryOperation>) {
          CollectSelectors(*n.lhs, out);
          CollectSelectors(*n.rhs, out);
        } else if constexpr (std::is_same_v<T, expr::FunctionCall>) {
          for (auto& a : n.args) CollectSelectors(*a, out);
        }
      },
      e.node);
}

bool Confined(const expr::MatcherList& ms, const std::string& project) {
  for (const auto& m : ms) {
    if (m.name() == "project_id" && m.kind() == expr::MatchKind::Equal && m.value() == project) return true;
  }
  return false;
}

int CountProjectMatchers(const expr::MatcherList& ms) {
  int n = 0;
  for (const auto& m : ms) n += m.name() == "project_id";
  return n;
}

class ExpressionAdjusterPropertyTest : public ::testing::TestWithParam<expr::Dialect> {};

TEST_P(ExpressionAdjusterPropertyTest, RestrictedOutputConfinesEverySelector) {
  const expr::Dialect dialect = GetParam();
  expr::testing::QueryGenerator gen(31337, dialect);
  int selectors = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string project = i % 3 == 0 ? "p1" : gen.HostileBytes(8);
    if (project.empty()) continue;
    const std::string query = gen.Query();
    const ExpressionAdjuster adjuster(project, dialect);
    auto forwarded = adjuster.Adjust(query);
    ASSERT_TRUE(forwarded.ok()) << query << ": " << forwarded.error();

    auto original = expr::ParseQuery(query, dialect);
    auto reread = expr::ParseQuery(forwarded.value(), dialect);
    ASSERT_TRUE(reread.ok()) << forwarded.value() << ": " << reread.error();
    std::vector<expr::MatcherList*> lists, original_lists;
    CollectSelectors(*reread.value(), &lists);
    CollectSelectors(*original.value(), &original_lists);
    EXPECT_EQ(lists.size(), original_lists.size()) << query << "\n" << forwarded.value();
    for (const auto* ms : lists) {
      EXPECT_TRUE(Confined(*ms, project)) << forwarded.value();
      ++selectors;
    }
  }
  EXPECT_GT(selectors, 2000);
}

TEST_P(ExpressionAdjusterPropertyTest, UnrestrictedRemovesOnlyTheFirstProjectMatcher) {
  const expr::Dialect dialect = GetParam();
  expr::testing::QueryGenerator gen(4242, dialect);
  const ExpressionAdjuster adjuster("", dialect);
  for (int i = 0; i < 2000; ++i) {
    const std::string query = gen.Query();
    auto before = expr::ParseQuery(query, dialect);
    auto after = expr::ParseQuery(query, dialect);
    ASSERT_TRUE(before.ok() && after.ok()) << query;
    adjuster.radjust(*after.value());
    std::vector<expr::MatcherList*> old_lists, new_lists;
    CollectSelectors(*before.value(), &old_lists);
    CollectSelectors(*after.value(), &new_lists);
    ASSERT_EQ(old_lists.size(), new_lists.size());
    for (size_t k = 0; k < old_lists.size(); ++k) {
      const int had = CountProjectMatchers(*old_lists[k]);
      EXPECT_EQ(CountProjectMatchers(*new_lists[k]), had > 0 ? had - 1 : 0) << query;
      EXPECT_EQ(new_lists[k]->size(), old_lists[k]->size() - (had > 0 ? 1 : 0)) << query;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExpressionAdjusterPropertyTest,
                         ::testing::Values(expr::Dialect::Classic, expr::Dialect::Extended),
                         [](const auto& info) { return info.param == expr::Dialect::Classic ? "Classic" : "Extended"; });

}  // namespace
}  // namespace scopegate
