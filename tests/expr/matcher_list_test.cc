#include "expr/matcher_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scopegate::expr {
namespace {

struct Spec {
  MatchKind kind;
  std::string name;
  std::string value;
  bool matches_empty;
};

std::vector<Spec> Read(const MatcherList& list) {
  std::vector<Spec> out;
  for (MatcherView m : list) {
    out.push_back({m.kind(), std::string(m.name()), std::string(m.value()), m.matchesEmpty()});
  }
  return out;
}

void ExpectSame(const std::vector<Spec>& got, const std::vector<Spec>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].matches_empty, want[i].matches_empty) << i;
  }
}

// Every kind, with and without the empty value, and sizes on both sides of each point where
// a packed size takes one more byte (128, 16,384 and 2,097,152 bytes), read back as added and
// after each removal.
TEST(MatcherListTest, KeepsEveryMatcherAsAddedAndInOrderAfterRemovals) {
  std::vector<Spec> specs = {
      {MatchKind::Equal, "a", "", true},
      {MatchKind::NotEqual, std::string(127, 'n'), std::string(128, 'v'), false},
      {MatchKind::Regex, std::string(128, 'n'), "x.*", true},
      {MatchKind::NotRegex, "job", std::string(16383, 'v'), false},
      {MatchKind::Equal, "__name__", std::string(16384, 'v'), false},
      {MatchKind::NotEqual, "b", std::string(2097152, '\xff'), true},
      {MatchKind::Regex, "c", "", false},
  };
  MatcherList list;
  size_t bytes = 0;
  for (const Spec& s : specs) {
    const MatcherView m(s.kind, s.name, s.value, s.matches_empty);
    bytes += MatcherList::PackedSize(m);
    list.push_back(m);
  }
  EXPECT_EQ(list.bytes(), bytes);
  EXPECT_EQ(list.size(), specs.size());
  ExpectSame(Read(list), specs);

  for (size_t at : {3u, 0u, 4u, 1u}) {  // the middle, the first, the last, the middle again
    auto it = list.begin();
    for (size_t i = 0; i < at; ++i) ++it;
    list.erase(it);
    specs.erase(specs.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(list.size(), specs.size());
    ExpectSame(Read(list), specs);
  }
}

TEST(MatcherListTest, PacksShortMatchersInThreeBytesMoreThanTheirText) {
  MatcherList list;
  list.push_back(MatcherView(MatchKind::Equal, "a", "b", false));
  EXPECT_EQ(list.bytes(), 5u);
  list.push_back(MatcherView(MatchKind::Equal, "job", std::string(128, 'v'), false));
  EXPECT_EQ(list.bytes(), 5u + 1 + 1 + 2 + 3 + 128);
}

}  // namespace
}  // namespace scopegate::expr
