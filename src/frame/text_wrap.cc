/*
 * Splits a text into words and finds the cheapest set of line breaks by dynamic programming over
 * word positions. Words yields views into the text, prefix sums of their lengths give the length
 * of a candidate line in constant time, and Join copies the chosen ranges into the result. The
 * search is quadratic in the number of words.
 */
#include "src/frame/text_wrap.h"

#include <limits>

namespace scopegate {
namespace {

constexpr int64_t kDefaultBudget = 80;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

int64_t CharCount(std::string_view word) {
  int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters,
  // so a two-byte letter adds 1.
  for (char c : word) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct Cost {
  int64_t overflow = 0;
  int64_t raggedness = 0;

  Cost operator+(const Cost& o) const { return {overflow + o.overflow, raggedness + o.raggedness}; }
  bool operator<(const Cost& o) const {
    return overflow != o.overflow ? overflow < o.overflow : raggedness < o.raggedness;
  }
};

// Requires a non-empty word, which Words guarantees.
int64_t Penalty(std::string_view last_word) {
  switch (last_word.back()) {
    case '.': case ',': case ':': case ';': return 0;
    default: return 64;
  }
}

std::string Join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string line;
  for (size_t k = from; k < to; ++k) {
    if (k > from) line += ' ';
    line += words[k];
  }
  return line;
}

}  // namespace

std::vector<std::string> WrapText(std::string_view text, int64_t budget) {
  const std::vector<std::string_view> words = Words(text);
  if (words.empty()) return {};
  if (budget == 0) budget = kDefaultBudget;

  // start[j]: characters in words[0, j) with one separating space after each word.
  const size_t n = words.size();
  // For "ab cd." start is 0, 3, 7, so the line of both words has 7 - 0 - 1 = 6 characters.
  std::vector<int64_t> start(n + 1, 0);
  for (size_t k = 0; k < n; ++k) start[k + 1] = start[k] + CharCount(words[k]) + 1;
  // Everything on one line costs (0, 0), which nothing beats; this also keeps the squares
  // below from growing with an arbitrarily large budget.
  if (budget < 0 || start[n] - 1 <= budget) return {Join(words, 0, n)};

  auto line_cost = [&](size_t i, size_t j) {  // the line of words[i, j)
    const int64_t len = start[j] - start[i] - 1;
    if (j == n && len <= budget) return Cost{};
    // With a budget of 10, a line of 8 ending in a letter costs 4 + 64 = 68, but one of 5 ending
    // in a comma costs 25 and wins.
    const int64_t p = Penalty(words[j - 1]);
    const int64_t d = budget - len;
    return len > budget ? Cost{d * d, p} : Cost{0, d * d + p};
  };

  // best[j]: the cheapest layout of words[0, j); from[j]: where its last line starts.
  std::vector<Cost> best(n + 1);
  std::vector<size_t> from(n + 1, 0);
  for (size_t j = 1; j <= n; ++j) {
    best[j] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
    for (size_t i = 0; i < j; ++i) {
      const Cost c = best[i] + line_cost(i, j);
      // The strict comparison keeps the smallest i on a tie, that is, the longest last line.
      if (c < best[j]) {
        best[j] = c;
        from[j] = i;
      }
    }
  }

  std::vector<size_t> breaks;
  // from[j] is below j, so the walk reaches 0; it finds the breaks last to first, hence the
  // reverse loop below.
  for (size_t j = n; j > 0; j = from[j]) breaks.push_back(j);
  std::vector<std::string> lines;
  size_t i = 0;
  for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
    lines.push_back(Join(words, i, *it));
    i = *it;
  }
  return lines;
}

}  // namespace scopegate
