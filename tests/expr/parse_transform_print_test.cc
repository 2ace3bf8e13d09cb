// ParseTransformPrint folds the finished left parts of chains into text while it reads; what
// it gives must be exactly what transforming and printing the whole tree gives, failures
// included, with every selector transformed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "expr/parse.h"
#include "expr/print.h"
#include "tests/expr/query_generator.h"

namespace scopegate::expr {
namespace {

// Gives every selector one more matcher; a selector transformed twice would print two.
void Mark(QueryExpr& root) {
  std::vector<QueryExpr*> pending{&root};
  while (!pending.empty()) {
    QueryExpr& e = *pending.back();
    pending.pop_back();
    MatcherList* matchers = nullptr;
    if (auto* s = std::get_if<InstantSelector>(&e.node)) matchers = &s->matchers;
    if (auto* r = std::get_if<RangeSelector>(&e.node)) matchers = &r->matchers;
    if (matchers != nullptr) {
      matchers->push_back(NewLabelMatcher(MatchKind::Equal, "marked", "1").value().view());
      continue;
    }
    ForEachChild(e, [&pending](ExprPtr& child) {
      if (child) pending.push_back(child.get());
    });
  }
}

// Compares the folding reader with the whole tree for `query`; gives whether it parsed.
bool ExpectSameAsWholeTree(const std::string& query, Dialect dialect) {
  auto whole = ParseQuery(query, dialect);
  auto folded = ParseTransformPrint(query, dialect, Mark);
  if (!whole.ok()) {
    EXPECT_FALSE(folded.ok()) << query;
    if (!folded.ok()) {
      EXPECT_EQ(folded.error(), whole.error()) << query;
    }
    return false;
  }
  Mark(*whole.value());
  EXPECT_TRUE(folded.ok()) << query << ": " << folded.error();
  if (folded.ok()) {
    EXPECT_EQ(folded.value(), PrintQuery(*whole.value())) << query;
    EXPECT_EQ(folded.value().find(kPlaceholderByte), std::string::npos) << query;
  }
  // With the mark as the placeholder, every text folded or not holds one byte per mark.
  const LabelMatcher mark = NewLabelMatcher(MatchKind::Equal, "marked", "1").value();
  auto with_placeholders = ParseTransformPrint(query, dialect, Mark, &mark);
  EXPECT_TRUE(with_placeholders.ok()) << query;
  if (with_placeholders.ok() && folded.ok()) {
    EXPECT_EQ(ExpandPlaceholders(with_placeholders.value(), MatcherText(mark)), folded.value()) << query;
    EXPECT_EQ(with_placeholders.value().find("marked"), std::string::npos) << query;
  }
  return true;
}

TEST(ParseTransformPrintTest, ChainsReadAsTheWholeTreePrints) {
  const std::string cases[] = {
      "a or b or c or d",
      "a or b and c and d or e unless f",
      "a + b * c - d / e % f + g",
      "a ^ b ^ c + d ^ e",
      "1 + 2 + 3 * 4",
      "a or on(x) b or ignoring(y) c and on(z) group_left(w) d",
      "a > bool b > bool c == d",
      "-a or -b or +c",
      "(a or b or c) or d",
      "sum by (x) (a or b or c) + count(d or e or f)",
      "rate(a[5m]) + rate(b[5m]) + rate(c[5m])",
      "a or b or c [5m:1m] offset 1m",
      "a or b or c offset 5m",       // an offset after a chain
      "a or b or c or 1",            // a set operator with a scalar, after folds
      "1 < 2 < 3",                   // scalars compared without bool, after a fold
      "a or b or c or",              // text ends inside the chain
      "a or b or sum(c",
      "a or b or c d",
      "a or b or c[5m]",             // a range vector in the chain
      // Runs of "^", which group from the right.
      "2 ^ 3 ^ 4 ^ 5",
      "a ^ b ^ c ^ d",
      "a ^ b ^ 2 ^ 3 + 1",
      "-a ^ b ^ -c ^ (d ^ e ^ f)",
      "a ^ b ^ on(x) c ^ d",
      "a ^ on(x) b ^ c ^ d ^ ignoring(y) group_left e",
      "2 ^ 3 ^ on(x) 4",
      "a ^ 2 ^ 3 > 1",               // the run's type comes from all its operands
      "a ^ 2 ^ 3 or on(x) b",
      "1 ^ 2 ^ 3 == 4",
      "a ^ b ^ c + d ^ e ^ f or g ^ h",
      "a ^ b ^ c [5m:1m]",
      "a[5m] ^ b ^ c",               // operands of no operand type, leftmost to rightmost
      "a ^ b[5m] ^ c ^ d",
      "a ^ \"s\" ^ c ^ d[5m]",
      "a ^ b ^ c ^ d[5m]",
      "a[5m] ^ \"s\" ^ c ^ d",
      "a ^ b ^ c ^",
      "a ^ b ^ c ^ sum(",
      // Repeated arguments of a function, joined into one text.
      R"(label_join(up, "dst", ",", "a", "b", "c", "d"))",
      R"(label_join(a or b or c, "dst", ",", "a", "b"))",
      R"(label_join(up, "dst", ",", "a", "b", 1))",
      R"(label_join(up, "dst", ",", "a", "b",))",
      R"(label_join(up, "dst"))",
  };
  for (const Dialect dialect : {Dialect::Classic, Dialect::Extended}) {
    for (const std::string& query : cases) ExpectSameAsWholeTree(query, dialect);
  }
  // Texts long enough to be given room as they grow, printed around at any place.
  std::string chain = "a";
  while (chain.size() < 200 * 1024) chain += " or a";
  for (const std::string& query :
       {"sum(" + chain + ")", "sum(" + chain + ") + count(" + chain + " or b)",
        "label_join(" + chain + ", \"d\", \",\", \"x\") * on(j) b"}) {
    ExpectSameAsWholeTree(query, Dialect::Classic);
  }
}

// Random flat chains: generated operands of all types joined by operators of every
// precedence, with and without modifiers, and long runs of "^".
TEST(ParseTransformPrintTest, RandomChainsReadAsTheWholeTreePrints) {
  const std::vector<std::string> ops = {
      " or ", " and ", " unless ", " + ", " - ", " * ", " / ", " % ", " ^ ", " == bool ",
      " > ", " <= bool ", " or on(job) ", " and ignoring(instance) ",
      " * on(job) group_left(x) ", " / ignoring(a) group_right ",
  };
  for (const Dialect dialect : {Dialect::Classic, Dialect::Extended}) {
    testing::QueryGenerator gen(20261215, dialect);
    std::mt19937_64 rng(7);
    int parsed = 0;
    for (int i = 0; i < 1500; ++i) {
      // Mostly instant vectors, so that many chains are well typed.
      std::vector<std::string> operands;
      const size_t length = 2 + rng() % 30;
      while (operands.size() < length) {
        std::string q = gen.Query();
        auto tree = ParseQuery(q, dialect);
        if (tree.ok() && tree.value()->type() != ExprType::InstantVector && rng() % 8 != 0) continue;
        operands.push_back(rng() % 3 == 0 ? q : "(" + q + ")");
      }
      // A third of the chains use set operators only, a third mostly "^", the rest any.
      const std::vector<std::string> pows = {" ^ ", " ^ ", " ^ ", " ^ on(job) ", " + "};
      std::string query = operands[0];
      for (size_t k = 1; k < operands.size(); ++k) {
        switch (i % 3) {
          case 0: query += ops[rng() % 3]; break;
          case 1: query += pows[rng() % pows.size()]; break;
          default: query += ops[rng() % ops.size()]; break;
        }
        query += operands[k];
      }
      parsed += ExpectSameAsWholeTree(query, dialect);
    }
    EXPECT_GT(parsed, 300);
  }
}

// `read` is called once the text is parsed and before anything is printed from it: the text
// may be overwritten there, and the print is still that of the text as it was. A text that
// does not parse is never handed on.
TEST(ParseTransformPrintTest, TextMayBeFreedOnceRead) {
  const std::string queries[] = {
      R"(up{b="2",a=~"x.*"} or rate(y[5m]) or z offset 1h)",
      R"(sum by (a, b) (label_join(up, "a", ",", "b", "c")) ^ 2 ^ up{x!="y"})",
      R"(count_values("v", x) * on(a) group_left(b) topk(3, y))",
  };
  const auto keep = [](QueryExpr&) {};
  for (const std::string& q : queries) {
    auto expected = ParseTransformPrint(q, Dialect::Classic, keep);
    ASSERT_TRUE(expected.ok()) << q;
    std::string text = q;
    int calls = 0;
    auto printed = ParseTransformPrint(text, Dialect::Classic, keep, nullptr, [&] {
      ++calls;
      text.assign(text.size(), '#');
    });
    ASSERT_TRUE(printed.ok()) << q;
    EXPECT_EQ(printed.value(), expected.value());
    EXPECT_EQ(calls, 1);
  }
  int calls = 0;
  EXPECT_FALSE(ParseTransformPrint("up{", Dialect::Classic, keep, nullptr, [&] { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

// The placeholder byte occurs in no printed text but for a placeholder, whatever bytes the
// values hold, and only a matcher equal to the placeholder's in kind, name and value is
// replaced.
TEST(ParseTransformPrintTest, OnlyThePlaceholderPrintsAsItsByte) {
  const LabelMatcher placeholder =
      NewLabelMatcher(MatchKind::Equal, "p", "a\"\xff\xc3\xbf").value();
  const std::string text = MatcherText(placeholder);
  EXPECT_EQ(text, R"(p="a\"\xffÿ")");
  struct Case {
    std::string query;
    size_t placeholders;
  };
  const Case cases[] = {
      {R"(up{p="a\"\xffÿ"})", 1},
      {R"(up{p="a\"\xff\u00ff"} or up{p=~"a\"ÿ"} or up{p!="a\"\xffÿ"})", 1},
      {R"(up{q="a\"\xffÿ", p="a\"\xffÿ", o="\xff"} + label_replace(x, "p", "\xff", "p", "."))", 1},
      {R"(up{p="a\"\xfe\xc3\xbf"} or up{p="a\"\xff\xc3\xbf", p="a\"\xff\xc3\xbf"})", 2},
  };
  const auto keep = [](QueryExpr&) {};
  for (const Case& c : cases) {
    auto plain = ParseTransformPrint(c.query, Dialect::Classic, keep);
    auto with_placeholders = ParseTransformPrint(c.query, Dialect::Classic, keep, &placeholder);
    ASSERT_TRUE(plain.ok() && with_placeholders.ok()) << c.query;
    EXPECT_EQ(plain.value().find(kPlaceholderByte), std::string::npos) << plain.value();
    const std::string& text_with = with_placeholders.value();
    EXPECT_EQ(std::count(text_with.begin(), text_with.end(), kPlaceholderByte), c.placeholders)
        << c.query;
    EXPECT_EQ(ExpandPlaceholders(text_with, text), plain.value()) << c.query;
  }
}

}  // namespace
}  // namespace scopegate::expr
