#include "src/frame/text_wrap.h"

#include <sstream>

#include <gtest/gtest.h>

namespace scopegate {
namespace {

using Lines = std::vector<std::string>;

const char kLogLevelHelp[] =
    "Only log messages with the given severity or above. One of: [debug, info, warn, error]";

TEST(WrapTextTest, KnownLayouts) {
  struct Case {
    std::string text;
    int64_t budget;
    Lines want;
  };
  const Case cases[] = {
      // Not greedy: "One" would fit after "above." but costs the 64 of a bare line end.
      {kLogLevelHelp, 55,
       {"Only log messages with the given severity or above.", "One of: [debug, info, warn, error]"}},
      {kLogLevelHelp, 15,
       {"Only log", "messages with", "the given", "severity or", "above. One of:", "[debug, info,",
        "warn, error]"}},
      // Budget 0 means 80: here a first line of exactly 80 characters ending in ",".
      {kLogLevelHelp, 0,
       {"Only log messages with the given severity or above. One of: [debug, info, warn,",
        "error]"}},
      {kLogLevelHelp, -1, {kLogLevelHelp}},
      {kLogLevelHelp, 1000, {kLogLevelHelp}},
      {kLogLevelHelp, int64_t{1} << 62, {kLogLevelHelp}},
      // A word longer than the budget stands alone on an overlong line.
      {"Show context-sensitive help", 15, {"Show", "context-sensitive", "help"}},
      // White space of any kind separates words and is not kept.
      {"  a\tb \n c  ", 80, {"a b c"}},
      {"", 10, {}},
      {" \t ", 10, {}},
      // Characters, not bytes, are counted: four two-byte letters fit in a budget of 9.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 9,
       {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapText(c.text, c.budget), c.want) << c.text << " @ " << c.budget;
  }
}

// The cost of a layout as the line-breaking rules define it, computed independently.
std::pair<int64_t, int64_t> CostOf(const Lines& lines, int64_t b) {
  std::pair<int64_t, int64_t> total{0, 0};
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t n = static_cast<int64_t>(lines[i].size());
    const char last = lines[i].back();
    const int64_t p = (last == '.' || last == ',' || last == ':' || last == ';') ? 0 : 64;
    if (i + 1 == lines.size() && n <= b) continue;
    if (n > b) {
      total.first += (n - b) * (n - b);
      total.second += p;
    } else {
      total.second += (b - n) * (b - n) + p;
    }
  }
  return total;
}

// Every way of breaking `words` into lines.
void AllLayouts(const std::vector<std::string>& words, size_t from, Lines& current,
                std::vector<Lines>& out) {
  if (from == words.size()) {
    out.push_back(current);
    return;
  }
  std::string line;
  for (size_t to = from; to < words.size(); ++to) {
    line += (to > from ? " " : "") + words[to];
    current.push_back(line);
    AllLayouts(words, to + 1, current, out);
    current.pop_back();
  }
}

TEST(WrapTextTest, NoLayoutIsCheaper) {
  const std::string texts[] = {
      kLogLevelHelp,
      "Show context-sensitive help (also try --help-long and --help-man).",
      "a bb ccc dddd, eeeee ffffff; g hh iii: jjjj kkkkk. llllll m",
      "The maximum size of tokens cache",
  };
  for (const std::string& text : texts) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<Lines> layouts;
    Lines current;
    AllLayouts(words, 0, current, layouts);
    for (int64_t budget : {1, 5, 9, 10, 15, 20, 25, 33, 40, 55, 80}) {
      const Lines got = WrapText(text, budget);
      const auto got_cost = CostOf(got, budget);
      for (const Lines& other : layouts) {
        ASSERT_LE(got_cost, CostOf(other, budget)) << text << " @ " << budget;
      }
      std::string joined;
      for (const std::string& l : got) joined += (joined.empty() ? "" : " ") + l;
      EXPECT_EQ(joined, text) << "all words kept in order";
    }
  }
}

}  // namespace
}  // namespace scopegate
