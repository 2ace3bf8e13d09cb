// Fuzz target, each input in both dialects: ParseQuery never crashes; for every accepted
// input the printed text reads back and prints identically, and the restricted caller's
// scoped text reads back with every selector holding the project's equality matcher. Scoping
// (which folds chains into text as it reads) gives exactly what confining the whole tree
// gives, and the same failure for a rejected input; so does scoping with the project's
// matcher held by placeholders, once they are expanded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

bool Confined(const MatcherList& matchers) {
  return std::any_of(matchers.begin(), matchers.end(), [](MatcherView m) {
    return m.name() == "project_id" && m.kind() == MatchKind::Equal && m.value() == kProject;
  });
}

// With a stack of its own: a chain of binary operations is as deep as it is long.
bool AllConfined(QueryExpr& root) {
  std::vector<QueryExpr*> pending{&root};
  while (!pending.empty()) {
    QueryExpr& e = *pending.back();
    pending.pop_back();
    if (const auto* s = std::get_if<InstantSelector>(&e.node)) {
      if (!Confined(s->matchers)) return false;
    } else if (const auto* r = std::get_if<RangeSelector>(&e.node)) {
      if (!Confined(r->matchers)) return false;
    } else {
      ForEachChild(e, [&pending](ExprPtr& child) {
        if (child) pending.push_back(child.get());
      });
    }
  }
  return true;
}

// One input in one dialect.
void Check(std::string_view text, Dialect dialect) {
  const scopegate::ExpressionAdjuster adjuster(kProject, dialect);
  auto scoped = adjuster.Adjust(text);
  auto parsed = ParseQuery(text, dialect);
  if (!parsed.ok()) {
    if (scoped.ok()) Die("rejected query scopes", text, scoped.value());
    if (scoped.error() != parsed.error()) Die("scoping fails otherwise", text, scoped.error());
    return;
  }

  const std::string printed = PrintQuery(*parsed.value());
  auto again = ParseQuery(printed, dialect);
  if (!again.ok()) Die("printed text does not parse", text, printed);
  if (PrintQuery(*again.value()) != printed) Die("printing is not a fixed point", text, printed);

  if (!scoped.ok()) Die("accepted query fails to scope", text, "");
  auto reread = ParseQuery(scoped.value(), dialect);
  if (!reread.ok()) Die("scoped text does not parse", text, scoped.value());
  if (!AllConfined(*reread.value())) Die("a selector escaped scoping", text, scoped.value());
  adjuster.radjust(*parsed.value());
  if (PrintQuery(*parsed.value()) != scoped.value()) Die("scoping differs from the whole tree's", text, scoped.value());

  auto held = adjuster.AdjustWithPlaceholder(text);
  if (!held.ok()) Die("scoping with placeholders fails", text, held.error());
  if (ExpandPlaceholders(held->text, held->matcher_text) != scoped.value()) {
    Die("placeholders expand otherwise", text, held->text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, Dialect::Classic);
  Check(text, Dialect::Extended);
  return 0;
}
