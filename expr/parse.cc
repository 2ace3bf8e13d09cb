#include "expr/parse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expr/lexer.h"
#include "expr/literal_read.h"
#include "expr/print.h"
#include "expr/stack_floor.h"

namespace scopegate::expr {

namespace {

// The folded left part of a run of "^", which groups from the right: the run is grouped only
// once its last operand is read, so a folding parse keeps the operands before the last one
// as their printed texts, each followed by the operator, with what the type rules need of
// them.
struct FoldedRun {
  std::string text;
  bool allScalar = true;         // every folded operand is a scalar
  std::optional<size_t> badPos;  // the rightmost "^" whose left operand is of no operand type
  int height = 0;
};

// A parsed subexpression with what the type rules and the nesting bound need to know.
struct Operand {
  ExprPtr expr;
  ExprType type = ExprType::Scalar;
  int height = 0;
  std::unique_ptr<FoldedRun> run;  // set when this operand ends a folded run of "^"
};

// A binary operator of a chain, waiting for its right operand to be grouped.
struct PendingOp {
  BinaryOperator op = BinaryOperator::Add;
  bool returnBool = false;
  bool grouped = false;  // group_left or group_right was written
  MatchingClause clause;
  size_t pos = 0;
};

// Precedence by BinaryOperator: higher binds tighter.
constexpr int kPrecedence[] = {
    4, 4,              // + -
    5, 5, 5,           // * / %
    6,                 // ^
    3, 3, 3, 3, 3, 3,  // == != <= < >= >
    2, 1, 2,           // and or unless
    5,                 // atan2
};

// True when the operator on top of the stack takes its operands before `incoming` does.
bool GroupsFirst(BinaryOperator top, BinaryOperator incoming) {
  const int t = kPrecedence[static_cast<int>(top)];
  const int i = kPrecedence[static_cast<int>(incoming)];
  return t > i || (t == i && incoming != BinaryOperator::Pow);
}

std::optional<BinaryOperator> BinaryOperatorOf(const Token& t) {
  if (t.kind >= TokenKind::Add && t.kind <= TokenKind::Gtr) {
    return static_cast<BinaryOperator>(static_cast<int>(t.kind) - static_cast<int>(TokenKind::Add));
  }
  if (t.kind != TokenKind::Word) return std::nullopt;
  switch (t.keyword) {
    case Keyword::And: return BinaryOperator::And;
    case Keyword::Or: return BinaryOperator::Or;
    case Keyword::Unless: return BinaryOperator::Unless;
    case Keyword::Atan2: return BinaryOperator::Atan2;
    default: return std::nullopt;
  }
}

std::optional<AggregationOp> AggregationOpOf(Keyword k) {
  if (k < Keyword::Sum || k > Keyword::Group) return std::nullopt;
  return static_cast<AggregationOp>(static_cast<int>(k) - static_cast<int>(Keyword::Sum));
}

bool IsOperandType(ExprType t) { return t == ExprType::Scalar || t == ExprType::InstantVector; }

// Keywords that Prometheus 2.42 also reads as metric names where an operand stands (the
// aggregation operators too, unless "(", "by" or "without" follows them).
bool NamesMetricInExtended(Keyword k) {
  switch (k) {
    case Keyword::And: case Keyword::Or: case Keyword::Unless:
    case Keyword::Offset: case Keyword::By: case Keyword::Without:
      return true;
    default:
      return false;
  }
}

// The modifier fields of a selector or subquery; null pointers for every other kind.
struct Modifiers {
  Duration* offset = nullptr;
  AtModifier* at = nullptr;
};

Modifiers ModifiersOf(QueryExpr::Node& node) {
  if (auto* s = std::get_if<InstantSelector>(&node)) return {&s->offset, &s->at};
  if (auto* r = std::get_if<RangeSelector>(&node)) return {&r->offset, &r->at};
  if (auto* q = std::get_if<Subquery>(&node)) return {&q->offset, &q->at};
  return {};
}

// When `e` is printed text, or a binary operation whose left operand is (a chain folded up
// to there), takes that text over, leaving an empty one in its place, so that printing `e`
// after it extends it in place instead of copying it; else gives an empty text.
std::string TakeFoldedText(QueryExpr& e) {
  std::string text;
  QueryExpr* first = &e;
  if (auto* b = std::get_if<BinaryOperation>(&e.node)) first = b->lhs.get();
  if (auto* done = std::get_if<PrintedText>(&first->node)) text.swap(done->text);
  return text;
}

// A folded text shorter than this grows as strings do; a longer one gets room (MakeRoom)
// whenever less than this is left. A query at least this long prints into room reserved.
constexpr size_t kRoomStep = 64 * 1024;

// The printed texts in `e`: their bytes in all, a lower bound of its printed size that, for
// a query folded into a few long texts, is most of it; and the longest of them, if any.
struct FoldedTexts {
  size_t bytes = 0;
  PrintedText* longest = nullptr;
};

FoldedTexts FindFoldedTexts(QueryExpr& e) {
  FoldedTexts folded;
  std::vector<QueryExpr*> pending{&e};
  while (!pending.empty()) {
    QueryExpr& n = *pending.back();
    pending.pop_back();
    if (auto* p = std::get_if<PrintedText>(&n.node)) {
      folded.bytes += p->text.size();
      if (folded.longest == nullptr || p->text.size() > folded.longest->text.size()) {
        folded.longest = p;
      }
    }
    ForEachChild(n, [&pending](ExprPtr& child) {
      if (child) pending.push_back(child.get());
    });
  }
  return folded;
}

class Parser {
 public:
  // With a `transform`, every finished left part of a chain is transformed and folded into
  // its printed text as it is read (see ParseTransformPrint).
  Parser(std::string_view text, Dialect dialect, const Transform* transform = nullptr,
         const LabelMatcher* placeholder = nullptr)
      : lexer_(text, dialect),
        text_size_(text.size()),
        dialect_(dialect),
        transform_(transform),
        placeholder_(placeholder) {}

  // Whether any part of the tree was folded into text.
  bool folded() const { return folded_; }

  ParseResult Run() {
    Operand root;
    if (!ParseExpression(&root)) return Error{error_};
    const Token t = Next(Mode::Expression);
    if (t.kind != TokenKind::End) {
      Fail(t, "unexpected text after the expression");
      return Error{error_};
    }
    return std::move(root.expr);
  }

 private:
  // Counts the recursion of ParseUnary, which every level of nesting passes through, and
  // stops it where the thread's stack would run short, whichever comes first.
  class NestingGuard {
   public:
    NestingGuard(int* depth, uintptr_t floor) : depth_(depth), floor_(floor) { ++*depth_; }
    ~NestingGuard() { --*depth_; }
    // The innermost operand is not a level of nesting.
    bool exceeded() const { return *depth_ > kMaxNesting + 1 || FrameAddress() < floor_; }

   private:
    int* depth_;
    uintptr_t floor_;
  };

  bool Fail(size_t pos, std::string_view message) {
    if (error_.empty()) {
      error_.assign(message);
      error_.append(" at position ").append(std::to_string(pos));
    }
    return false;
  }
  bool Fail(const Token& t, std::string_view message) { return Fail(t.pos, message); }

  const Token& Peek(Mode mode) {
    const size_t start = lexer_.pos();
    if (!peeked_ || peek_mode_ != mode || peek_start_ != start) {
      peek_ = lexer_.Next(mode);
      peek_end_ = lexer_.pos();
      lexer_.set_pos(start);
      peek_mode_ = mode;
      peek_start_ = start;
      peeked_ = true;
    }
    return peek_;
  }

  Token Next(Mode mode) {
    Token t = Peek(mode);
    lexer_.set_pos(peek_end_);
    peeked_ = false;
    return t;
  }

  bool PeekKeyword(Keyword k) {
    const Token& t = Peek(Mode::Expression);
    return t.kind == TokenKind::Word && t.keyword == k;
  }

  bool Expect(Mode mode, TokenKind kind, std::string_view what) {
    const Token t = Next(mode);
    if (t.kind == kind) return true;
    return Fail(t, std::string("expected ").append(what));
  }

  // Stores a new node in *out after checking the nesting bound (`height` counts nodes on
  // the longest path down, binary operations not counted).
  bool Set(Operand* out, ExprPtr e, ExprType type, int height, size_t pos) {
    if (height > kMaxNesting + 1) return Fail(pos, "query nested too deeply");
    out->expr = std::move(e);
    out->type = type;
    out->height = height;
    return true;
  }

  // expression: a chain of unary operands joined by binary operators, grouped by
  // precedence; a "[" after the chain makes the whole chain a subquery.
  bool ParseExpression(Operand* out) {
    if (!ParseUnary(out)) return false;
    if (BinaryOperatorOf(Peek(Mode::Expression)) && !ParseChain(out)) return false;
    // In the extended dialect every "[" binds to the operand before it (ParseSuffixes).
    if (dialect_ == Dialect::Extended || Peek(Mode::Expression).kind != TokenKind::LeftBracket) return true;
    Next(Mode::Expression);
    if (!ParseBracketSuffix(out, /*subquery_only=*/true)) return false;
    return !PeekKeyword(Keyword::Offset) || ParseOffset(out);
  }

  // At a binary operator after the first operand, in *first: the rest of the chain, grouped
  // by precedence with explicit stacks, so that a chain of any length recurses only into its
  // operands. Out of line, so that its locals do not weigh on every level of nesting.
  [[gnu::noinline]] bool ParseChain(Operand* first) {
    std::vector<Operand> operands;
    std::vector<PendingOp> ops;
    operands.reserve(4);  // most chains are short: no growth
    ops.reserve(4);
    operands.push_back(std::move(*first));
    while (const auto op = BinaryOperatorOf(Peek(Mode::Expression))) {
      PendingOp pending;
      pending.op = *op;
      pending.pos = Next(Mode::Expression).pos;
      if (!ParseBinaryModifiers(&pending)) return false;
      bool reduced = false;
      while (!ops.empty() && GroupsFirst(ops.back().op, pending.op)) {
        if (!Reduce(&operands, &ops)) return false;
        reduced = true;
      }
      if (transform_ != nullptr) {
        if (reduced) {
          Fold(&operands.back());  // the finished left operand of this operator
        } else if (pending.op == BinaryOperator::Pow && !ops.empty() && Unmodified(ops.back())) {
          ExtendRun(&operands, &ops);
        }
      }
      ops.push_back(std::move(pending));
      Operand rhs;
      if (!ParseUnary(&rhs)) return false;
      operands.push_back(std::move(rhs));
    }
    while (!ops.empty()) {
      if (!Reduce(&operands, &ops)) return false;
    }
    *first = std::move(operands.front());
    return true;
  }

  [[gnu::noinline]] bool ParseBinaryModifiers(PendingOp* p) {
    if (IsComparison(p->op) && PeekKeyword(Keyword::Bool)) {
      Next(Mode::Expression);
      p->returnBool = true;
    }
    if (!PeekKeyword(Keyword::On) && !PeekKeyword(Keyword::Ignoring)) return true;
    p->clause.on = Next(Mode::Expression).keyword == Keyword::On;
    if (!ParseLabelList(&p->clause.labels)) return false;
    const bool left = PeekKeyword(Keyword::GroupLeft);
    if (!left && !PeekKeyword(Keyword::GroupRight)) return true;
    const Token group = Next(Mode::Expression);
    p->grouped = true;
    p->clause.cardinality = left ? Cardinality::ManyToOne : Cardinality::OneToMany;
    if (Peek(Mode::Expression).kind == TokenKind::LeftParen && !ParseLabelList(&p->clause.include)) return false;
    if (p->clause.on) {
      for (const std::string_view label : p->clause.include) {
        if (p->clause.labels.contains(label)) {
          return Fail(group, "label \"" + std::string(label) + "\" must not occur in both on and group modifier");
        }
      }
    }
    return true;
  }

  // Replaces a finished operand by its transformed, printed text.
  void Fold(Operand* o) {
    if (std::holds_alternative<PrintedText>(o->expr->node)) return;
    (*transform_)(*o->expr);
    std::string text = TakeFoldedText(*o->expr);
    MakeRoom(&text);
    AppendQuery(&text, *o->expr, placeholder_);
    o->expr->node = PrintedText{std::move(text), o->type};
    folded_ = true;
  }

  // Gives a long folded text (of a chain, a run or an argument list) room for twice what the
  // rest of the query would add in the proportion of the text to the query read so far, so
  // that it is rarely moved again: a string grows by copying itself into a larger block, and
  // the copy of a text near its end holds it twice. Room not yet written costs no memory in
  // a block that large.
  void MakeRoom(std::string* text) const {
    if (text->size() < kRoomStep || text->capacity() - text->size() >= kRoomStep) return;
    const size_t read = std::max<size_t>(lexer_.pos(), 1);
    const size_t rest = text_size_ - std::min(text_size_, read);
    const size_t expected = rest / read * text->size() + rest % read * text->size() / read;
    text->reserve(text->size() + 2 * expected + kRoomStep);
  }

  // Appends a repeated argument of a function to the one before it, both as their
  // transformed, printed texts: a list of a million arguments is then one text.
  void JoinArgument(ExprPtr* before, ExprPtr arg) {
    folded_ = true;
    if (!std::holds_alternative<PrintedText>((*before)->node)) {
      (*transform_)(**before);
      (*before)->node = PrintedText{PrintQuery(**before, placeholder_), (*before)->type()};
    }
    (*transform_)(*arg);
    std::string& text = std::get<PrintedText>((*before)->node).text;
    MakeRoom(&text);
    text.append(", ");
    AppendQuery(&text, *arg, placeholder_);
  }

  // Whether a "^" prints as " ^ " whatever its operands' types: it has no modifiers.
  static bool Unmodified(const PendingOp& p) {
    return p.op == BinaryOperator::Pow && !p.clause.on && p.clause.labels.empty() && !p.grouped;
  }

  // At a "^" after an unmodified "^": the operand before the last one is finished, and so is
  // its text with that operator's. Both move into the run that the last operand now ends.
  void ExtendRun(std::vector<Operand>* operands, std::vector<PendingOp>* ops) {
    Operand last = std::move(operands->back());
    operands->pop_back();
    Operand done = std::move(operands->back());
    operands->pop_back();
    const size_t pos = ops->back().pos;
    ops->pop_back();
    std::unique_ptr<FoldedRun> run = done.run ? std::move(done.run) : std::make_unique<FoldedRun>();
    (*transform_)(*done.expr);
    MakeRoom(&run->text);
    AppendQuery(&run->text, *done.expr, placeholder_);
    run->text.append(" ").append(BinaryOperatorText(BinaryOperator::Pow)).append(" ");
    run->allScalar = run->allScalar && done.type == ExprType::Scalar;
    if (!IsOperandType(done.type)) run->badPos = pos;
    run->height = std::max(run->height, done.height);
    last.run = std::move(run);
    operands->push_back(std::move(last));
    folded_ = true;
  }

  // Pops the top operator and its two operands and pushes the BinaryOperation.
  bool Reduce(std::vector<Operand>* operands, std::vector<PendingOp>* ops) {
    PendingOp p = std::move(ops->back());
    ops->pop_back();
    Operand rhs = std::move(operands->back());
    operands->pop_back();
    Operand lhs = std::move(operands->back());
    operands->pop_back();

    if (!IsOperandType(lhs.type) || !IsOperandType(rhs.type)) {
      return Fail(p.pos, "binary operators need scalar or instant vector operands");
    }
    const bool lhs_scalar = lhs.type == ExprType::Scalar;
    const bool rhs_scalar = rhs.type == ExprType::Scalar;
    if (IsComparison(p.op) && lhs_scalar && rhs_scalar && !p.returnBool) {
      return Fail(p.pos, "comparisons between scalars must use bool");
    }
    if (IsSetOperator(p.op)) {
      if (lhs_scalar || rhs_scalar) return Fail(p.pos, "set operators need instant vectors on both sides");
      if (p.grouped) return Fail(p.pos, "no grouping allowed for set operators");
    }
    if (!p.clause.labels.empty() && (lhs_scalar || rhs_scalar)) {
      return Fail(p.pos, "vector matching needs instant vectors on both sides");
    }
    // A folded run's own operators group after this one, from the right.
    if (lhs.run && lhs.run->badPos) return Fail(*lhs.run->badPos, "binary operators need scalar or instant vector operands");

    BinaryOperation b;
    b.op = p.op;
    b.returnBool = p.returnBool;
    if (!lhs_scalar && !rhs_scalar) {
      if (IsSetOperator(p.op)) p.clause.cardinality = Cardinality::ManyToMany;
      b.matching = std::move(p.clause);
    }
    b.lhs = std::move(lhs.expr);
    b.rhs = std::move(rhs.expr);
    Operand result;
    const ExprType type = lhs_scalar && rhs_scalar ? ExprType::Scalar : ExprType::InstantVector;
    const int height = std::max(lhs.height, rhs.height);  // a chain of operators is no nesting
    if (!Set(&result, MakeExpr(std::move(b)), type, height, p.pos)) return false;
    if (lhs.run) EndRun(lhs.run.get(), &result);
    operands->push_back(std::move(result));
    return true;
  }

  // Puts the folded operands of `run` in front of *o, the grouped last "^" of the run.
  void EndRun(FoldedRun* run, Operand* o) {
    (*transform_)(*o->expr);
    std::string text = std::move(run->text);
    MakeRoom(&text);
    AppendQuery(&text, *o->expr, placeholder_);
    o->type = run->allScalar && o->type == ExprType::Scalar ? ExprType::Scalar : ExprType::InstantVector;
    o->height = std::max(o->height, run->height);
    o->expr->node = PrintedText{std::move(text), o->type};
  }

  // unary: a sign and a unary expression, a parenthesised expression, or a primary
  // expression with an optional bracket suffix and an optional offset.
  bool ParseUnary(Operand* out) {
    const NestingGuard guard(&nesting_, stack_floor_);
    const Token& t = Peek(Mode::Expression);
    if (guard.exceeded()) return Fail(t, "query nested too deeply");

    if (t.kind == TokenKind::Add || t.kind == TokenKind::Sub) {
      const Token sign = Next(Mode::Expression);
      Operand inner;
      if (!ParseUnary(&inner)) return false;
      if (auto* number = std::get_if<NumberConstant>(&inner.expr->node)) {
        if (sign.kind == TokenKind::Sub) number->value = -number->value;
        *out = std::move(inner);
        return true;
      }
      if (!IsOperandType(inner.type)) return Fail(sign, "unary sign needs a scalar or instant vector");
      const ExprType type = inner.type;
      const int height = inner.height + 1;
      UnaryOperation u;
      u.op = sign.kind == TokenKind::Sub ? UnaryOperator::Minus : UnaryOperator::Plus;
      u.inner = std::move(inner.expr);
      return Set(out, MakeExpr(std::move(u)), type, height, sign.pos);
    }

    if (t.kind == TokenKind::LeftParen) {
      const size_t pos = Next(Mode::Expression).pos;
      Operand inner;
      if (!ParseExpression(&inner)) return false;
      if (!Expect(Mode::Expression, TokenKind::RightParen, "\")\"")) return false;
      const ExprType type = inner.type;
      const int height = inner.height + 1;
      if (!Set(out, MakeExpr(Parenthesized{std::move(inner.expr)}), type, height, pos)) return false;
      return dialect_ != Dialect::Extended || ParseSuffixes(out);
    }

    if (!ParsePrimary(out)) return false;
    if (dialect_ == Dialect::Extended) return ParseSuffixes(out);
    if (Peek(Mode::Expression).kind == TokenKind::LeftBracket) {
      Next(Mode::Expression);
      if (!ParseBracketSuffix(out, /*subquery_only=*/false)) return false;
    }
    return !PeekKeyword(Keyword::Offset) || ParseOffset(out);
  }

  // Extended dialect: the suffixes after an operand, in any number and order: a range or
  // subquery in brackets, "offset" and "@" (ParseOffset and ParseAt refuse a second one).
  bool ParseSuffixes(Operand* out) {
    for (;;) {
      const Token& t = Peek(Mode::Expression);
      if (t.kind == TokenKind::LeftBracket) {
        Next(Mode::Expression);
        if (!ParseBracketSuffix(out, /*subquery_only=*/false)) return false;
      } else if (t.kind == TokenKind::Word && t.keyword == Keyword::Offset) {
        if (!ParseOffset(out)) return false;
      } else if (t.kind == TokenKind::At) {
        if (!ParseAt(out)) return false;
      } else {
        return true;
      }
    }
  }

  bool ParsePrimary(Operand* out) {
    const Token t = Next(Mode::Expression);
    switch (t.kind) {
      case TokenKind::Number: {
        const auto v = ReadNumber(t.text);
        if (!v) return Fail(t, "invalid number");
        return Set(out, MakeExpr(NumberConstant{*v}), ExprType::Scalar, 1, t.pos);
      }
      case TokenKind::String: {
        auto s = Unquote(t.text);
        if (!s) return Fail(t, "invalid string");
        return Set(out, MakeExpr(StringConstant{std::move(*s)}), ExprType::String, 1, t.pos);
      }
      case TokenKind::LeftBrace:
        return ParseSelector(t, {}, /*braces=*/true, out);
      case TokenKind::Word:
        if (t.keyword != Keyword::None) {
          const bool extended = dialect_ == Dialect::Extended;
          if (const auto op = AggregationOpOf(t.keyword)) {
            if (!extended || StartsAggregation()) return ParseAggregation(t, *op, out);
          } else if (!extended || !NamesMetricInExtended(t.keyword)) {
            return Fail(t, "unexpected keyword");
          }
          // Extended dialect: the keyword is a metric name here.
        }
        if (Peek(Mode::Expression).kind == TokenKind::LeftParen) return ParseFunctionCall(t, out);
        if (Peek(Mode::Expression).kind == TokenKind::LeftBrace) {
          Next(Mode::Expression);
          return ParseSelector(t, t.text, /*braces=*/true, out);
        }
        return ParseSelector(t, t.text, /*braces=*/false, out);
      case TokenKind::End:
        return Fail(t, "unexpected end of query");
      default:
        return Fail(t, "unexpected character");
    }
  }

  // After an aggregation keyword: whether "(", "by" or "without" follows.
  bool StartsAggregation() {
    return Peek(Mode::Expression).kind == TokenKind::LeftParen || PeekKeyword(Keyword::By) ||
           PeekKeyword(Keyword::Without);
  }

  bool ParseSelector(const Token& start, std::string_view metric_name, bool braces, Operand* out) {
    InstantSelector s;
    s.metricName = metric_name;
    // Room for most selectors of dashboards: a few matchers, the metric name's and the
    // project's, in one allocation.
    s.matchers.reserve(kSelectorBytes + metric_name.size());
    if (braces && !ParseMatchers(&s.matchers, metric_name.size())) return false;
    if (!metric_name.empty()) {
      for (MatcherView m : s.matchers) {
        if (m.name() == "__name__") return Fail(start, "metric name must not be set twice");
      }
      s.matchers.push_back(MatcherView(MatchKind::Equal, "__name__", metric_name, metric_name.empty()));
    }
    if (s.matchers.empty()) return Fail(start, "selector needs at least one matcher");
    if (std::all_of(s.matchers.begin(), s.matchers.end(), [](MatcherView m) { return m.matchesEmpty(); })) {
      return Fail(start, "selector needs a matcher that does not match the empty value");
    }
    return Set(out, MakeExpr(std::move(s)), ExprType::InstantVector, 1, start.pos);
  }

  static constexpr size_t kSelectorBytes = 96;
  // Lists longer than this are measured ahead and sized once, with room for the matchers
  // added after the braces are read (the metric name's, and the one that confines it).
  static constexpr size_t kMeasuredMatchers = 64;
  static constexpr size_t kAddedBytes = 256;

  // After "{": matchers separated by ",", an optional "," before "}".
  bool ParseMatchers(MatcherList* matchers, size_t metric_name_size) {
    for (;;) {
      const Token name = Next(Mode::Braces);
      if (name.kind == TokenKind::RightBrace) return true;
      if (name.kind != TokenKind::LabelName) return Fail(name, "expected a label name");
      const Token op = Next(Mode::Braces);
      MatchKind kind;
      switch (op.kind) {
        case TokenKind::Assign: kind = MatchKind::Equal; break;
        case TokenKind::Neq: kind = MatchKind::NotEqual; break;
        case TokenKind::RegexMatch: kind = MatchKind::Regex; break;
        case TokenKind::RegexNoMatch: kind = MatchKind::NotRegex; break;
        default: return Fail(op, "expected a label matching operator");
      }
      const Token value = Next(Mode::Braces);
      if (value.kind != TokenKind::String) return Fail(value, "expected a string");
      auto text = Unquote(value.text);
      if (!text) return Fail(value, "invalid string");
      auto matchesEmpty = MatchesEmptyValue(kind, *text);
      if (!matchesEmpty.ok()) return Fail(value, matchesEmpty.error());
      matchers->push_back(MatcherView(kind, name.text, *text, matchesEmpty.value()));
      const Token sep = Next(Mode::Braces);
      if (sep.kind == TokenKind::RightBrace) return true;
      if (sep.kind != TokenKind::Comma) return Fail(sep, "expected \",\" or \"}\"");
      // A long list (generated queries hold a million matchers) is sized once: growing it by
      // doubling would hold up to three times its size while it moves.
      if (matchers->size() == kMeasuredMatchers) {
        const size_t ahead = BytesAhead();
        matchers->reserve(matchers->bytes() + ahead + ahead / 64 + metric_name_size + kAddedBytes);
      }
    }
  }

  // The bytes left before the closing brace (or the end), read on a copy of the lexer. The
  // matchers written there pack into at most these bytes, a 64th more and a few: a matcher
  // packs its name and unquoted value with three bytes where its text has an operator, two
  // quotes and a comma, and a size over 127 bytes takes a byte more for each 7 bits.
  size_t BytesAhead() const {
    Lexer ahead = lexer_;
    for (;;) {
      const Token t = ahead.Next(Mode::Braces);
      if (t.kind == TokenKind::RightBrace || t.kind == TokenKind::End || t.kind == TokenKind::Error) {
        return t.pos - lexer_.pos();
      }
    }
  }

  bool ReadDurationToken(Duration* d) {
    const Token t = Next(Mode::Brackets);
    if (t.kind != TokenKind::Duration) return Fail(t, "expected a duration");
    const auto v = ReadDuration(t.text);
    if (!v) return Fail(t, "invalid duration");
    *d = *v;
    return true;
  }

  // After "[": a range ("[5m]", selectors only) or a subquery ("[1h:]", "[1h:5m]").
  bool ParseBracketSuffix(Operand* operand, bool subquery_only) {
    Duration range{0};
    if (!ReadDurationToken(&range)) return false;
    const Token t = Next(Mode::Brackets);
    if (t.kind == TokenKind::RightBracket) {
      auto* sel = subquery_only ? nullptr : std::get_if<InstantSelector>(&operand->expr->node);
      if (sel == nullptr) return Fail(t, "a range needs an instant vector selector");
      if (sel->offset.count() != 0 || sel->at.kind != AtModifier::Kind::None) {
        return Fail(t, "no offset or @ modifier allowed before a range");
      }
      RangeSelector r;
      r.metricName = std::move(sel->metricName);
      r.range = range;
      r.matchers = std::move(sel->matchers);
      operand->expr->node = std::move(r);
      operand->type = ExprType::RangeVector;
      return true;
    }
    if (t.kind != TokenKind::Colon) return Fail(t, "expected \"]\" or \":\"");
    Subquery sq;
    sq.range = range;
    if (Peek(Mode::Brackets).kind == TokenKind::Duration && !ReadDurationToken(&sq.step)) return false;
    if (!Expect(Mode::Brackets, TokenKind::RightBracket, "\"]\"")) return false;
    if (operand->type != ExprType::InstantVector) return Fail(t, "a subquery needs an instant vector");
    sq.inner = std::move(operand->expr);
    return Set(operand, MakeExpr(std::move(sq)), ExprType::RangeVector, operand->height + 1, t.pos);
  }

  // At "offset": a duration, in the extended dialect with an optional "-".
  bool ParseOffset(Operand* operand) {
    const Token keyword = Next(Mode::Expression);
    const bool negative = dialect_ == Dialect::Extended && Peek(Mode::Expression).kind == TokenKind::Sub;
    if (negative) Next(Mode::Expression);
    Duration d{0};
    if (!ReadDurationToken(&d)) return false;
    const Modifiers m = ModifiersOf(operand->expr->node);
    if (m.offset == nullptr) return Fail(keyword, "offset needs a selector or subquery");
    if (m.offset->count() != 0) return Fail(keyword, "offset may be set only once");
    *m.offset = negative ? -d : d;
    return true;
  }

  // At "@" (extended dialect): a number of seconds with an optional sign, or "start()" or
  // "end()" in any letter case.
  bool ParseAt(Operand* operand) {
    const Token at = Next(Mode::Expression);
    const Modifiers m = ModifiersOf(operand->expr->node);
    if (m.at == nullptr) return Fail(at, "@ needs a selector or subquery");
    if (m.at->kind != AtModifier::Kind::None) return Fail(at, "@ may be set only once");
    Token t = Next(Mode::Expression);
    if (t.kind == TokenKind::Word && t.keyword == Keyword::None) {
      std::string word(t.text);
      for (char& c : word) c = static_cast<char>(c | 0x20);
      if (word != "start" && word != "end") return Fail(t, "expected a timestamp, start() or end()");
      if (!Expect(Mode::Expression, TokenKind::LeftParen, "\"(\"") ||
          !Expect(Mode::Expression, TokenKind::RightParen, "\")\"")) {
        return false;
      }
      m.at->kind = word == "start" ? AtModifier::Kind::Start : AtModifier::Kind::End;
      return true;
    }
    const bool negative = t.kind == TokenKind::Sub;
    if (negative || t.kind == TokenKind::Add) t = Next(Mode::Expression);
    if (t.kind != TokenKind::Number) return Fail(t, "expected a timestamp, start() or end()");
    const auto seconds = ReadNumber(t.text);
    if (!seconds) return Fail(t, "invalid number");
    const auto ms = ReadTimestamp(negative ? -*seconds : *seconds);
    if (!ms) return Fail(t, "timestamp out of range");
    m.at->kind = AtModifier::Kind::Timestamp;
    m.at->timestampMs = *ms;
    return true;
  }

  bool ParseLabelList(LabelList* labels) {
    if (!Expect(Mode::LabelList, TokenKind::LeftParen, "\"(\"")) return false;
    Token t = Next(Mode::LabelList);
    if (t.kind == TokenKind::RightParen) return true;
    for (;;) {
      if (t.kind != TokenKind::LabelName) return Fail(t, "expected a label name");
      labels->push_back(t.text);
      t = Next(Mode::LabelList);
      if (t.kind == TokenKind::RightParen) return true;
      if (t.kind != TokenKind::Comma) return Fail(t, "expected \",\" or \")\"");
      t = Next(Mode::LabelList);
    }
  }

  bool ParseGrouping(Aggregation* a) {
    a->without = Next(Mode::Expression).keyword == Keyword::Without;
    return ParseLabelList(&a->grouping);
  }

  bool ParseAggregation(const Token& start, AggregationOp op, Operand* out) {
    Aggregation a;
    a.op = op;
    const bool clause_before = PeekKeyword(Keyword::By) || PeekKeyword(Keyword::Without);
    if (clause_before && !ParseGrouping(&a)) return false;
    if (!Expect(Mode::Expression, TokenKind::LeftParen, "\"(\"")) return false;
    Operand param;
    if (TakesParam(op)) {
      if (!ParseExpression(&param)) return false;
      if (!Expect(Mode::Expression, TokenKind::Comma, "\",\"")) return false;
      const ExprType want = op == AggregationOp::CountValues ? ExprType::String : ExprType::Scalar;
      if (param.type != want) return Fail(start, "wrong type of aggregation parameter");
    }
    Operand inner;
    if (!ParseExpression(&inner)) return false;
    if (!Expect(Mode::Expression, TokenKind::RightParen, "\")\"")) return false;
    if (inner.type != ExprType::InstantVector) return Fail(start, "aggregations need an instant vector");
    if (!clause_before && (PeekKeyword(Keyword::By) || PeekKeyword(Keyword::Without)) && !ParseGrouping(&a)) {
      return false;
    }
    const int height = 1 + std::max(inner.height, param.height);
    a.inner = std::move(inner.expr);
    a.param = std::move(param.expr);
    return Set(out, MakeExpr(std::move(a)), ExprType::InstantVector, height, start.pos);
  }

  bool ParseFunctionCall(const Token& name, Operand* out) {
    const FunctionSpec* f = LookupFunction(name.text, dialect_);
    if (f == nullptr) return Fail(name, "unknown function");
    Next(Mode::Expression);  // "("
    FunctionCall call;
    call.function = f;
    const size_t declared = f->argTypes.size();
    call.args.reserve(declared);  // no growth unless a variadic function is given more
    int height = 0;
    if (Peek(Mode::Expression).kind == TokenKind::RightParen) {
      Next(Mode::Expression);
    } else {
      for (size_t i = 0;; ++i) {
        if (i >= declared && (f->variadic != -1 || declared == 0)) return Fail(name, "too many arguments");
        Operand arg;
        if (!ParseExpression(&arg)) return false;
        if (arg.type != f->argTypes[std::min(i, declared - 1)]) return Fail(name, "wrong argument type");
        height = std::max(height, arg.height);
        if (transform_ != nullptr && i >= declared) {
          JoinArgument(&call.args.back(), std::move(arg.expr));
        } else {
          call.args.push_back(std::move(arg.expr));
        }
        const Token sep = Next(Mode::Expression);
        if (sep.kind == TokenKind::RightParen) break;
        if (sep.kind != TokenKind::Comma) return Fail(sep, "expected \",\" or \")\"");
      }
    }
    const size_t least = f->variadic == 0 ? declared : declared - 1;
    if (call.args.size() < least) return Fail(name, "too few arguments");  // none joined then
    return Set(out, MakeExpr(std::move(call)), f->returnType, height + 1, name.pos);
  }

  Lexer lexer_;
  const size_t text_size_;
  Dialect dialect_;
  const Transform* transform_;
  const LabelMatcher* placeholder_;
  // One token of look-ahead, valid while the lexer stands at peek_start_.
  bool peeked_ = false;
  Mode peek_mode_ = Mode::Expression;
  size_t peek_start_ = 0;
  size_t peek_end_ = 0;
  Token peek_;
  int nesting_ = 0;
  bool folded_ = false;
  const uintptr_t stack_floor_ = StackFloor();
  std::string error_;
};

}  // namespace

namespace {

Error InternalFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& e) {
    return Error{std::string("internal parser failure: ") + e.what()};
  } catch (...) {
    return Error{"internal parser failure"};
  }
}

}  // namespace

ParseResult ParseQuery(std::string_view text, Dialect dialect) {
  try {
    return Parser(text, dialect).Run();
  } catch (...) {
    return InternalFailure(std::current_exception());
  }
}

Result<std::string> ParseTransformPrint(std::string_view text, Dialect dialect, const Transform& transform,
                                        const LabelMatcher* placeholder,
                                        const std::function<void()>& read) {
  try {
    Parser parser(text, dialect, &transform, placeholder);
    auto tree = parser.Run();
    if (!tree.ok()) return Error{tree.error()};
    // The tree and the texts folded into it hold copies of what they took from `text`.
    const size_t text_size = text.size();
    if (read) read();
    QueryExpr& root = *tree.value();
    transform(root);
    const FoldedTexts folded = parser.folded() ? FindFoldedTexts(root) : FoldedTexts{};
    if (folded.longest == nullptr) {
      // A long query prints to about its own length, more where selectors gain matchers:
      // room reserved for twice that costs no memory where nothing is written, and spares
      // copies of a text that would otherwise grow by doubling.
      std::string out;
      out.reserve(text_size < kRoomStep ? 256 : 2 * text_size);
      AppendQuery(&out, root, placeholder);
      return out;
    }
    // The rest of the tree is printed around the longest folded text (a long chain inside
    // a call, say), then put in place in that text's own block, which has room to spare
    // (MakeRoom): the text is not copied.
    std::string around;
    around.reserve(folded.bytes - folded.longest->text.size() + 256);
    const size_t at = AppendQueryAround(&around, root, *folded.longest, placeholder);
    std::string out = std::move(folded.longest->text);
    out.reserve(out.size() + around.size());
    out.insert(0, around, 0, at);
    out.append(around, at);
    return out;
  } catch (...) {
    return InternalFailure(std::current_exception());
  }
}

}  // namespace scopegate::expr
