// Lexer: splits query text into tokens, in place (token texts are views into the input).
// Which tokens exist depends on where the parser stands, so every call names its Mode.
// White space and "#" comments are skipped in every mode. The dialect decides a few
// tokens: "@", "atan2" and "group", compound durations and "ms", and whether "inf" and
// "nan" may name labels in lists. Internal to the library.
//
// Thread safety: one Lexer per parse.
#ifndef SCOPEGATE_EXPR_LEXER_H_
#define SCOPEGATE_EXPR_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "expr/dialect.h"

namespace scopegate::expr {

enum class Mode : uint8_t {
  Expression,  // operators, words, numbers, strings, ( ) { [ , and "@" (extended)
  Braces,      // label names, = != =~ !~, strings, "," and "}"
  LabelList,   // label names, "(", ")" and ","
  Brackets,    // durations, ":" and "]"; also the duration after "offset"
};

enum class TokenKind : uint8_t {
  End, Error,
  Word,       // Expression mode: a name or keyword (see keyword)
  LabelName,  // Braces and LabelList modes
  Number, String, Duration,
  LeftParen, RightParen, LeftBrace, RightBrace, LeftBracket, RightBracket, Comma, Colon,
  Add, Sub, Mul, Div, Mod, Pow, Eql, Neq, Lte, Lss, Gte, Gtr,  // same order as BinaryOperator
  Assign, RegexMatch, RegexNoMatch,                            // "=", "=~", "!~" in braces
  At,                                                          // "@", extended dialect
};

enum class Keyword : uint8_t {
  None,
  And, Or, Unless,
  Sum, Avg, Count, Min, Max, Stddev, Stdvar, Topk, Bottomk, CountValues, Quantile,
  Group,  // extended dialect; the aggregations keep the order of AggregationOp
  Offset, By, Without, On, Ignoring, GroupLeft, GroupRight, Bool,
  Atan2,  // extended dialect
};

struct Token {
  TokenKind kind = TokenKind::End;
  Keyword keyword = Keyword::None;  // for Word tokens whose lower-case form is a keyword
  std::string_view text;
  size_t pos = 0;  // byte offset of the token in the input
};

class Lexer {
 public:
  Lexer(std::string_view input, Dialect dialect) : in_(input), dialect_(dialect) {}

  // Reads the next token at the current position in `mode` and advances past it.
  Token Next(Mode mode);

  // Position for backtracking by one token.
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }

 private:
  void SkipSpaceAndComments();
  Token Make(TokenKind kind, size_t start, size_t end);
  Token LexExpression(size_t start);
  Token LexBraces(size_t start);
  Token LexLabelList(size_t start);
  Token LexBrackets(size_t start);
  Token LexNumber(size_t start);
  Token LexString(size_t start);
  Token LexLabelName(size_t start);

  std::string_view in_;
  Dialect dialect_;
  size_t pos_ = 0;
};

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_LEXER_H_
