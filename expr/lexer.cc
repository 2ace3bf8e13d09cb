/*
 * Cuts query text into tokens, one per call, starting at a position that moves forward with each
 * token. Next skips spaces and comments, then hands over to the routine for the mode its caller
 * asks for, since the same characters read differently in an expression, in braces, in a label
 * list and in brackets. Those routines find where the token ends, and Make records it and advances
 * the position. Input that fits no token comes back as an Error token. The character and keyword
 * tables are built at compile time.
 */
#include "expr/lexer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace scopegate::expr {

namespace {

// Character classes by byte, so that the loops over names test one table entry per byte.
enum CharClass : uint8_t { kDigit = 1, kAlpha = 2, kUnderscore = 4, kColon = 8, kHexLetter = 16 };

constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = kAlpha;
  // Runs after the loop over all letters because it overwrites the entries of a to f in both
  // cases. They must keep kAlpha as well, or names could not contain them.
  for (int c = 'a'; c <= 'f'; ++c) classes[c] = classes[c - 'a' + 'A'] = kAlpha | kHexLetter;
  classes['_'] = kUnderscore;
  classes[':'] = kColon;
  return classes;
}
constexpr std::array<uint8_t, 256> kCharClasses = MakeCharClasses();

// The cast matters where char is signed: a byte of 0x80 or above would otherwise be a negative
// index. Such bytes have no class, so they end a name.
bool Is(char c, int classes) { return (kCharClasses[static_cast<uint8_t>(c)] & classes) != 0; }
bool IsDigit(char c) { return Is(c, kDigit); }
bool IsAlpha(char c) { return Is(c, kAlpha); }
bool IsHexDigit(char c) { return Is(c, kDigit | kHexLetter); }
bool IsLabelStart(char c) { return Is(c, kAlpha | kUnderscore); }
bool IsLabelChar(char c) { return Is(c, kAlpha | kUnderscore | kDigit); }
// Words may hold colons and label names may not, so "a:b" is one word in an expression, while in
// braces the name ends after "a" and the colon is an error.
bool IsWordStart(char c) { return Is(c, kAlpha | kUnderscore | kColon); }
bool IsWordChar(char c) { return Is(c, kAlpha | kUnderscore | kDigit | kColon); }

struct KeywordEntry {
  std::string_view text;
  Keyword keyword;
  bool extendedOnly = false;
};

// Sorted by text for binary search.
constexpr std::array<KeywordEntry, 24> kKeywords = {{
    {"and", Keyword::And},
    {"atan2", Keyword::Atan2, true},
    {"avg", Keyword::Avg},
    {"bool", Keyword::Bool},
    {"bottomk", Keyword::Bottomk},
    {"by", Keyword::By},
    {"count", Keyword::Count},
    {"count_values", Keyword::CountValues},
    {"group", Keyword::Group, true},
    {"group_left", Keyword::GroupLeft},
    {"group_right", Keyword::GroupRight},
    {"ignoring", Keyword::Ignoring},
    {"max", Keyword::Max},
    {"min", Keyword::Min},
    {"offset", Keyword::Offset},
    {"on", Keyword::On},
    {"or", Keyword::Or},
    {"quantile", Keyword::Quantile},
    {"stddev", Keyword::Stddev},
    {"stdvar", Keyword::Stdvar},
    {"sum", Keyword::Sum},
    {"topk", Keyword::Topk},
    {"unless", Keyword::Unless},
    {"without", Keyword::Without},
}};

// Strict order also rules out a keyword listed twice. Sorting keeps the keywords of one letter
// side by side, so each range in kKeywordsByInitial covers that letter alone.
constexpr bool KeywordsSorted() {
  for (size_t i = 1; i < kKeywords.size(); ++i) {
    if (!(kKeywords[i - 1].text < kKeywords[i].text)) return false;
  }
  return true;
}
static_assert(KeywordsSorted(), "the keyword table must stay sorted for LookupKeyword");

// Longest keyword, and also long enough for "inf" and "nan".
constexpr size_t kMaxKeywordLength = 12;

// One bit per letter that starts a keyword, "inf" or "nan" (bit 0 for "a"): most names
// start with none of them and need no search.
constexpr uint32_t LetterBit(char lower) { return uint32_t{1} << (lower - 'a'); }
constexpr uint32_t MakeKeywordInitials() {
  uint32_t bits = LetterBit('i') | LetterBit('n');
  for (const KeywordEntry& e : kKeywords) bits |= LetterBit(e.text[0]);
  return bits;
}
constexpr uint32_t kKeywordInitials = MakeKeywordInitials();

// The entries of kKeywords that start with each letter.
struct KeywordRange {
  uint8_t begin = 0;
  uint8_t end = 0;
};
// Walks the table backwards, so the first entry met for a letter sets its end and each later one
// lowers begin. For "b", the entries by (5), bottomk (4) and bool (3) give begin 3 and end 6, end
// excluded. A letter with no keyword keeps 0 and 0, an empty range.
constexpr std::array<KeywordRange, 26> MakeKeywordsByInitial() {
  std::array<KeywordRange, 26> ranges{};
  for (size_t i = kKeywords.size(); i-- > 0;) {
    KeywordRange& r = ranges[kKeywords[i].text[0] - 'a'];
    if (r.end == 0) r.end = static_cast<uint8_t>(i + 1);
    r.begin = static_cast<uint8_t>(i);
  }
  return ranges;
}
constexpr std::array<KeywordRange, 26> kKeywordsByInitial = MakeKeywordsByInitial();

// The keyword of a word by its lower-case form in `dialect`, or None.
Keyword LookupKeyword(std::string_view word, Dialect dialect, bool* is_number) {
  *is_number = false;
  // The length test also keeps the copy below inside lower, which has room for kMaxKeywordLength
  // bytes.
  if (word.empty() || word.size() > kMaxKeywordLength || !IsAlpha(word[0])) return Keyword::None;
  if ((kKeywordInitials & LetterBit(static_cast<char>(word[0] | 0x20))) == 0) return Keyword::None;
  char lower[kMaxKeywordLength];
  // Only letters get the 0x20 bit: setting it on "_" (0x5F) gives 0x7F, and "count_values" would
  // never be found.
  for (size_t i = 0; i < word.size(); ++i) lower[i] = IsAlpha(word[i]) ? (word[i] | 0x20) : word[i];
  const std::string_view w(lower, word.size());
  if (w == "inf" || w == "nan") {
    *is_number = true;
    return Keyword::None;
  }
  const KeywordRange range = kKeywordsByInitial[w[0] - 'a'];
  for (uint8_t i = range.begin; i < range.end; ++i) {
    const KeywordEntry& e = kKeywords[i];
    if (e.text != w) continue;
    return e.extendedOnly && dialect != Dialect::Extended ? Keyword::None : e.keyword;
  }
  return Keyword::None;
}

}  // namespace

Token Lexer::Next(Mode mode) {
  SkipSpaceAndComments();
  const size_t start = pos_;
  // The position stays at the end of the input, so further calls return End again.
  if (start >= in_.size()) return Make(TokenKind::End, start, start);
  switch (mode) {
    case Mode::Expression: return LexExpression(start);
    case Mode::Braces: return LexBraces(start);
    case Mode::LabelList: return LexLabelList(start);
    case Mode::Brackets: return LexBrackets(start);
  }
  return Make(TokenKind::Error, start, start);
}

// A comment stops before its line break, which the next round then skips as space.
void Lexer::SkipSpaceAndComments() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < in_.size() && in_[pos_] != '\n' && in_[pos_] != '\r') ++pos_;
    } else {
      return;
    }
  }
}

// Takes the bytes from start up to, but not including, end, and moves pos_ there, so the following
// call to Next goes on behind the token. This holds for Error tokens too.
Token Lexer::Make(TokenKind kind, size_t start, size_t end) {
  pos_ = end;
  Token t;
  t.kind = kind;
  t.text = in_.substr(start, end - start);
  t.pos = start;
  return t;
}

Token Lexer::LexExpression(size_t start) {
  const char c = in_[start];
  const char next = start + 1 < in_.size() ? in_[start + 1] : '\0';
  if (IsWordStart(c)) {
    size_t end = start + 1;
    while (end < in_.size() && IsWordChar(in_[end])) ++end;
    Token t = Make(TokenKind::Word, start, end);
    bool is_number;
    t.keyword = LookupKeyword(t.text, dialect_, &is_number);
    // "inf" and "nan", in any letter case, carry no keyword and become numbers.
    if (is_number) t.kind = TokenKind::Number;
    return t;
  }
  // A dot starts a number only before a digit: ".5" is a number, while a lone "." falls through to
  // Error.
  if (IsDigit(c) || (c == '.' && IsDigit(next))) return LexNumber(start);
  switch (c) {
    case '"': case '\'': case '`': return LexString(start);
    case '(': return Make(TokenKind::LeftParen, start, start + 1);
    case ')': return Make(TokenKind::RightParen, start, start + 1);
    case '{': return Make(TokenKind::LeftBrace, start, start + 1);
    case '[': return Make(TokenKind::LeftBracket, start, start + 1);
    case ',': return Make(TokenKind::Comma, start, start + 1);
    case '+': return Make(TokenKind::Add, start, start + 1);
    case '-': return Make(TokenKind::Sub, start, start + 1);
    case '*': return Make(TokenKind::Mul, start, start + 1);
    case '/': return Make(TokenKind::Div, start, start + 1);
    case '%': return Make(TokenKind::Mod, start, start + 1);
    case '^': return Make(TokenKind::Pow, start, start + 1);
    case '@':
      return Make(dialect_ == Dialect::Extended ? TokenKind::At : TokenKind::Error, start, start + 1);
    case '=':
      return next == '=' ? Make(TokenKind::Eql, start, start + 2) : Make(TokenKind::Error, start, start + 1);
    case '!':
      return next == '=' ? Make(TokenKind::Neq, start, start + 2) : Make(TokenKind::Error, start, start + 1);
    case '<':
      return next == '=' ? Make(TokenKind::Lte, start, start + 2) : Make(TokenKind::Lss, start, start + 1);
    case '>':
      return next == '=' ? Make(TokenKind::Gte, start, start + 2) : Make(TokenKind::Gtr, start, start + 1);
    default:
      return Make(TokenKind::Error, start, start + 1);
  }
}

// Names are not looked up as keywords here, so a label may be called "by" or "sum".
Token Lexer::LexBraces(size_t start) {
  const char c = in_[start];
  const char next = start + 1 < in_.size() ? in_[start + 1] : '\0';
  if (IsLabelStart(c)) return LexLabelName(start);
  switch (c) {
    case '"': case '\'': case '`': return LexString(start);
    case ',': return Make(TokenKind::Comma, start, start + 1);
    case '}': return Make(TokenKind::RightBrace, start, start + 1);
    case '=':
      return next == '~' ? Make(TokenKind::RegexMatch, start, start + 2) : Make(TokenKind::Assign, start, start + 1);
    case '!':
      if (next == '=') return Make(TokenKind::Neq, start, start + 2);
      if (next == '~') return Make(TokenKind::RegexNoMatch, start, start + 2);
      return Make(TokenKind::Error, start, start + 1);
    default:
      return Make(TokenKind::Error, start, start + 1);
  }
}

Token Lexer::LexLabelList(size_t start) {
  const char c = in_[start];
  if (IsLabelStart(c)) {
    Token t = LexLabelName(start);
    // Prometheus 2.42 reads these two words as numbers even in a label list.
    bool is_number = false;
    if (dialect_ == Dialect::Extended) LookupKeyword(t.text, dialect_, &is_number);
    if (is_number) t.kind = TokenKind::Number;
    return t;
  }
  switch (c) {
    case '(': return Make(TokenKind::LeftParen, start, start + 1);
    case ')': return Make(TokenKind::RightParen, start, start + 1);
    case ',': return Make(TokenKind::Comma, start, start + 1);
    default: return Make(TokenKind::Error, start, start + 1);
  }
}

Token Lexer::LexBrackets(size_t start) {
  const char c = in_[start];
  if (c == ':') return Make(TokenKind::Colon, start, start + 1);
  if (c == ']') return Make(TokenKind::RightBracket, start, start + 1);
  if (!IsDigit(c)) return Make(TokenKind::Error, start, start + 1);
  // Digits and a unit; in the extended dialect any number of them, with "ms" as a further
  // unit (ReadDuration checks the order of the units).
  size_t end = start;
  // Each round reads digits and one unit. The classic dialect leaves after the first, so "1h30m"
  // stops after "1h" and the check behind the loop makes it an error; the extended dialect reads
  // it whole.
  for (;;) {
    while (end < in_.size() && IsDigit(in_[end])) ++end;
    if (end >= in_.size()) return Make(TokenKind::Error, start, end);
    switch (in_[end]) {
      case 's': case 'm': case 'h': case 'd': case 'w': case 'y': break;
      default: return Make(TokenKind::Error, start, end);
    }
    ++end;
    if (dialect_ != Dialect::Extended) break;
    // Takes "ms" as one unit, so "5ms" ends after the s. Without this step the s would make the
    // token an error below.
    if (in_[end - 1] == 'm' && end < in_.size() && in_[end] == 's') ++end;
    if (end >= in_.size() || !IsDigit(in_[end])) break;
  }
  if (end < in_.size() && IsLabelChar(in_[end])) return Make(TokenKind::Error, start, end);
  return Make(TokenKind::Duration, start, end);
}

Token Lexer::LexNumber(size_t start) {
  size_t end = start;
  const auto digits = [&](auto pred) {
    const size_t from = end;
    while (end < in_.size() && pred(in_[end])) ++end;
    return end > from;
  };
  // The prefix counts only with a hex digit after it. A bare "0x" is read as the decimal 0, and
  // the x behind it then makes an Error token.
  if (in_[start] == '0' && start + 2 < in_.size() && (in_[start + 1] | 0x20) == 'x' &&
      IsHexDigit(in_[start + 2])) {
    end = start + 2;
    digits(IsHexDigit);
  } else {
    digits(IsDigit);
    if (end < in_.size() && in_[end] == '.') {
      ++end;
      digits(IsDigit);
    }
    if (end < in_.size() && (in_[end] | 0x20) == 'e') {
      // The exponent is taken only when a digit follows. In "1e+" end stays behind the 1, and the
      // e found there makes the token an error.
      size_t exp = end + 1;
      if (exp < in_.size() && (in_[exp] == '+' || in_[exp] == '-')) ++exp;
      if (exp < in_.size() && IsDigit(in_[exp])) {
        end = exp;
        digits(IsDigit);
      }
    }
  }
  // A number glued to a letter, digit or "_" is no token of the language (a duration
  // belongs in brackets or after "offset").
  if (end < in_.size() && IsLabelChar(in_[end])) return Make(TokenKind::Error, start, end);
  return Make(TokenKind::Number, start, end);
}

Token Lexer::LexString(size_t start) {
  const char quote = in_[start];
  size_t i = start + 1;
  while (i < in_.size()) {
    const char c = in_[i];
    if (c == quote) return Make(TokenKind::String, start, i + 1);
    // Backquoted strings have no escapes and may span lines. In the other two kinds a bare line
    // break ends the scan as an error, and a backslash skips the next byte, so an escaped quote
    // does not close the string.
    if (quote != '`') {
      if (c == '\n') break;
      if (c == '\\') ++i;
    }
    ++i;
  }
  // i can be one past the input: when a backslash is the last byte of a three-byte input it
  // reaches 4, so the end is cut to 3.
  return Make(TokenKind::Error, start, std::min(i, in_.size()));
}

Token Lexer::LexLabelName(size_t start) {
  // Both callers have checked that the first byte can start a label name, so the scan begins at
  // the second.
  size_t end = start + 1;
  while (end < in_.size() && IsLabelChar(in_[end])) ++end;
  return Make(TokenKind::LabelName, start, end);
}

}  // namespace scopegate::expr
