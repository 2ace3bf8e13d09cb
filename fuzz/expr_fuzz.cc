// Fuzz target, each input in both dialects: ParseQuery never crashes; for every accepted
// input the printed text reads back and prints identically, and the restricted caller's
// scoped text reads back with every selector holding the project's equality matcher.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "expr/parse.h"
#include "expr/print.h"
#include "src/gateway/expression_adjuster.h"

namespace {

using namespace scopegate::expr;

// A project id with bytes that need quoting.
const std::string kProject = "p\"1\\\xff\n";

[[noreturn]] void Die(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n--- input\n%.*s\n--- output\n%.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

bool AllConfined(const QueryExpr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, InstantSelector> || std::is_same_v<T, RangeSelector>) {
          for (const LabelMatcher& m : n.matchers) {
            if (m.name() == "project_id" && m.kind() == MatchKind::Equal && m.value() == kProject) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, UnaryOperation> ||
                             std::is_same_v<T, Parenthesized>) {
          return AllConfined(*n.inner);
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          return (!n.param || AllConfined(*n.param)) && AllConfined(*n.inner);
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          return AllConfined(*n.lhs) && AllConfined(*n.rhs);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (const auto& a : n.args) {
            if (!AllConfined(*a)) return false;
          }
          return true;
        } else {
          return true;
        }
      },
      e.node);
}

// One input in one dialect.
void Check(std::string_view text, Dialect dialect) {
  auto parsed = ParseQuery(text, dialect);
  if (!parsed.ok()) return;

  const std::string printed = PrintQuery(*parsed.value());
  auto again = ParseQuery(printed, dialect);
  if (!again.ok()) Die("printed text does not parse", text, printed);
  if (PrintQuery(*again.value()) != printed) Die("printing is not a fixed point", text, printed);

  const scopegate::ExpressionAdjuster adjuster(kProject, dialect);
  auto scoped = adjuster.Adjust(text);
  if (!scoped.ok()) Die("accepted query fails to scope", text, "");
  auto reread = ParseQuery(scoped.value(), dialect);
  if (!reread.ok()) Die("scoped text does not parse", text, scoped.value());
  if (!AllConfined(*reread.value())) Die("a selector escaped scoping", text, scoped.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, Dialect::Classic);
  Check(text, Dialect::Extended);
  return 0;
}
