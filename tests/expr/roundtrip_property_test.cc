// Property, in both dialects: for generated queries, the printed text parses again and
// printing that tree gives the same text (print . parse is idempotent), and the re-read
// tree has the same type and structure.
#include <gtest/gtest.h>

#include "expr/parse.h"
#include "expr/print.h"
#include "tests/expr/query_generator.h"

namespace scopegate::expr {
namespace {

class RoundTripPropertyTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(RoundTripPropertyTest, PrintedTextIsAFixedPoint) {
  const Dialect dialect = GetParam();
  testing::QueryGenerator gen(20240611, dialect);
  for (int i = 0; i < 5000; ++i) {
    const std::string query = gen.Query();
    auto first = ParseQuery(query, dialect);
    ASSERT_TRUE(first.ok()) << "generated query refused: " << query << "\n" << first.error();
    const std::string printed = PrintQuery(*first.value());
    auto second = ParseQuery(printed, dialect);
    ASSERT_TRUE(second.ok()) << "printed text refused: " << printed << "\nfrom: " << query << "\n" << second.error();
    EXPECT_EQ(PrintQuery(*second.value()), printed) << "from: " << query;
    EXPECT_EQ(second.value()->type(), first.value()->type()) << printed;
    EXPECT_EQ(second.value()->node.index(), first.value()->node.index()) << printed;
  }
}

// Arbitrary byte strings must never crash the parser, and whatever parses round-trips.
TEST_P(RoundTripPropertyTest, RandomBytesNeverCrash) {
  const Dialect dialect = GetParam();
  testing::QueryGenerator gen(7, dialect);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.Query();
    // Mutate a generated query: flip, drop or duplicate a few bytes.
    for (int k = 0; k < 3 && !text.empty(); ++k) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
    }
    auto parsed = ParseQuery(text, dialect);
    if (!parsed.ok()) continue;
    const std::string printed = PrintQuery(*parsed.value());
    auto again = ParseQuery(printed, dialect);
    ASSERT_TRUE(again.ok()) << printed << "\nfrom: " << text;
    EXPECT_EQ(PrintQuery(*again.value()), printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoundTripPropertyTest, ::testing::Values(Dialect::Classic, Dialect::Extended),
                         [](const auto& info) { return info.param == Dialect::Classic ? "Classic" : "Extended"; });

}  // namespace
}  // namespace scopegate::expr
