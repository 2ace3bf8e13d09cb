// The memo of scoped texts: what a lookup must match, and what is too long to keep.
#include "src/gateway/scoped_query_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace scopegate {
namespace {

using D = expr::Dialect;

TEST(ScopedQueryMemoTest, FindsOnlyWhatMatchesInEveryPart) {
  ScopedQueryMemo memo;
  memo.Keep("p1", D::Classic, "up", "kept");
  // The assertion ends the test on a null result, before the next line would dereference it.
  ASSERT_NE(memo.Find("p1", D::Classic, "up"), nullptr);
  EXPECT_EQ(*memo.Find("p1", D::Classic, "up"), "kept");
  struct Miss {
    std::string project;
    D dialect;
    std::string text;
  };
  // Each miss differs from the kept key in exactly one part. "p" and "u" are prefixes of the kept
  // values and "up " adds a trailing space, so prefix matching or trimming would fail here.
  for (const Miss& m : {Miss{"p2", D::Classic, "up"}, Miss{"p", D::Classic, "up"},
                        Miss{"p1", D::Extended, "up"}, Miss{"p1", D::Classic, "up "},
                        Miss{"", D::Classic, "up"}, Miss{"p1", D::Classic, "u"}}) {
    // The message leaves out the dialect, so a failure of the Extended case reads "p1 up".
    EXPECT_EQ(memo.Find(m.project, m.dialect, m.text), nullptr) << m.project << " " << m.text;
  }
}

TEST(ScopedQueryMemoTest, KeepsNothingOverItsBounds) {
  ScopedQueryMemo memo;
  const std::string longest(ScopedQueryMemo::kMaxTextBytes, 'a');
  const std::string too_long(ScopedQueryMemo::kMaxTextBytes + 1, 'a');
  const std::string scoped_longest(ScopedQueryMemo::kMaxScopedBytes, 'b');
  const std::string scoped_too_long(ScopedQueryMemo::kMaxScopedBytes + 1, 'b');
  // Both texts are exactly at their limits, so the bounds are inclusive.
  memo.Keep("p1", D::Classic, longest, scoped_longest);
  // Only the query text is over, by one byte; the next call exceeds only the scoped bound, so each
  // limit is tested alone.
  memo.Keep("p1", D::Classic, too_long, "short");
  memo.Keep("p2", D::Classic, "up", scoped_too_long);
  EXPECT_NE(memo.Find("p1", D::Classic, longest), nullptr);
  EXPECT_EQ(memo.Find("p1", D::Classic, too_long), nullptr);
  EXPECT_EQ(memo.Find("p2", D::Classic, "up"), nullptr);
}

}  // namespace
}  // namespace scopegate
