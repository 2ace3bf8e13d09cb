#include "expr/print.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/literal_text.h"

namespace scopegate::expr {

namespace {

// Working memory of the printer, kept by each thread across queries so that printing does
// not allocate it again; PrintQuery gives back what a very large query made it grow to.
struct Scratch {
  // Operators of the binary chains being printed whose right operand is still to come.
  std::vector<const BinaryOperation*> pending;
  // The written matchers of one selector (their offsets in its MatcherList), in the order
  // being sorted, and their values quoted when two that need escapes are compared.
  std::vector<uint32_t> order;
  std::array<std::string, 2> quoted;
};

// Scratch memory beyond this many bytes is not kept for the next query.
constexpr size_t kKeptScratchBytes = 16 * 1024;

// The printer's working memory on this thread.
Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Gives back what a very large query made the working memory grow to.
void TrimScratch(Scratch& scratch) {
  if (scratch.order.capacity() * sizeof(scratch.order[0]) > kKeptScratchBytes) {
    std::vector<uint32_t>().swap(scratch.order);
  }
  for (std::string& q : scratch.quoted) {
    if (q.capacity() > kKeptScratchBytes) std::string().swap(q);
  }
  if (scratch.pending.capacity() * sizeof(scratch.pending[0]) > kKeptScratchBytes) {
    std::vector<const BinaryOperation*>().swap(scratch.pending);
  }
}

class Printer {
 public:
  // Leaves out the text of `hole`, when given, and sets *hole_at to where it belongs.
  Printer(std::string* out, Scratch* scratch, const LabelMatcher* placeholder,
          const PrintedText* hole = nullptr, size_t* hole_at = nullptr)
      : out_(out),
        placeholder_(placeholder),
        hole_(hole),
        hole_at_(hole_at),
        pending_(scratch->pending),
        order_(scratch->order),
        quoted_(scratch->quoted) {}

  // Writes the text of `m`, or kPlaceholderByte for a matcher equal to the placeholder.
  static void WriteMatcher(MatcherView m, const LabelMatcher* placeholder,
                           std::string* out) {
    if (placeholder != nullptr && m.kind() == placeholder->kind() &&
        m.name() == placeholder->name() && m.value() == placeholder->value()) {
      out->push_back(kPlaceholderByte);
      return;
    }
    out->append(m.name());
    out->append(MatchKindText(m.kind()));
    AppendQuoted(out, m.value());
  }

  void Print(const QueryExpr& e) {
    std::visit([this](const auto& node) { Write(node); }, e.node);
  }

 private:
  void Write(const InstantSelector& s) {
    WriteSelector(s.metricName, s.matchers);
    WriteModifiers(s.at, s.offset);
  }

  void Write(const RangeSelector& s) {
    WriteSelector(s.metricName, s.matchers);
    out_->push_back('[');
    AppendDuration(out_, s.range);
    out_->push_back(']');
    WriteModifiers(s.at, s.offset);
  }

  void Write(const Subquery& s) {
    Print(*s.inner);
    out_->push_back('[');
    AppendDuration(out_, s.range);
    out_->push_back(':');
    if (s.step.count() != 0) AppendDuration(out_, s.step);
    out_->push_back(']');
    WriteModifiers(s.at, s.offset);
  }

  void Write(const Aggregation& a) {
    out_->append(AggregationOpText(a.op));
    if (a.without || !a.grouping.empty()) {
      out_->append(a.without ? " without(" : " by(");
      WriteLabels(a.grouping);
      out_->append(") ");
    }
    out_->push_back('(');
    if (a.param) {
      Print(*a.param);
      out_->append(", ");
    }
    Print(*a.inner);
    out_->push_back(')');
  }

  // A chain of binary operations is printed in order with a stack of the operators still to
  // write, so that only written nesting recurses. The stack is shared by nested chains, each
  // using the part above where it found it.
  void Write(const BinaryOperation& root) {
    const size_t base = pending_.size();
    const BinaryOperation* b = &root;
    const QueryExpr* operand = nullptr;
    for (;;) {
      for (; b != nullptr; b = std::get_if<BinaryOperation>(&operand->node)) {
        pending_.push_back(b);
        operand = b->lhs.get();
      }
      Print(*operand);
      if (pending_.size() == base) return;
      b = pending_.back();
      pending_.pop_back();
      WriteOperator(*b);
      operand = b->rhs.get();
      b = std::get_if<BinaryOperation>(&operand->node);
    }
  }

  void WriteOperator(const BinaryOperation& b) {
    out_->push_back(' ');
    out_->append(BinaryOperatorText(b.op));
    if (b.returnBool) out_->append(" bool");
    if (b.matching) WriteMatching(*b.matching);
    out_->push_back(' ');
  }

  void Write(const UnaryOperation& u) {
    out_->push_back(u.op == UnaryOperator::Minus ? '-' : '+');
    Print(*u.inner);
  }

  void Write(const FunctionCall& f) {
    out_->append(f.function->name);
    out_->push_back('(');
    for (size_t i = 0; i < f.args.size(); ++i) {
      if (i > 0) out_->append(", ");
      Print(*f.args[i]);
    }
    out_->push_back(')');
  }

  void Write(const Parenthesized& p) {
    out_->push_back('(');
    Print(*p.inner);
    out_->push_back(')');
  }

  void Write(const NumberConstant& n) { AppendNumber(out_, n.value); }

  void Write(const StringConstant& s) { AppendQuoted(out_, s.value); }

  void Write(const PrintedText& p) {
    if (&p == hole_) {
      *hole_at_ = out_->size();
      return;
    }
    out_->append(p.text);
  }

  void WriteMatching(const MatchingClause& m) {
    const bool grouped = m.cardinality == Cardinality::ManyToOne || m.cardinality == Cardinality::OneToMany;
    if (m.labels.empty() && !m.on && !grouped) return;
    out_->append(m.on ? " on(" : " ignoring(");
    WriteLabels(m.labels);
    out_->push_back(')');
    if (!grouped) return;
    out_->append(m.cardinality == Cardinality::ManyToOne ? " group_left(" : " group_right(");
    WriteLabels(m.include);
    out_->push_back(')');
  }

  // The metric name, then the matchers' texts in ascending byte order between braces;
  // the metric name's own matcher is implied by the name in front.
  void WriteSelector(const std::string& metricName, const MatcherList& matchers) {
    out_->append(metricName);
    const auto written = [&metricName](MatcherView m) {
      return metricName.empty() || m.kind() != MatchKind::Equal || m.name() != "__name__";
    };
    // The written length, and whether the list is already in order, as a generated
    // selector often is: then it is written as it stands.
    size_t length = 0, count = 0;
    bool ordered = true;
    std::optional<MatcherView> last;
    for (const MatcherView m : matchers) {
      if (!written(m)) continue;
      ++count;
      length += m.name().size() + MatchKindText(m.kind()).size() + m.value().size() + 3;
      if (ordered && last && WrittenBefore(m, *last)) ordered = false;
      last = m;
    }
    if (count == 0) return;
    // Otherwise sorted by position, comparing the texts in place: a generated selector may
    // hold a million matchers, whose written copies would take as much memory again as the
    // list.
    order_.clear();
    if (!ordered) {
      order_.reserve(count);
      for (auto it = matchers.begin(); it != matchers.end(); ++it) {
        if (written(*it)) order_.push_back(it.offset());
      }
      std::sort(order_.begin(), order_.end(), [this, &matchers](uint32_t a, uint32_t b) {
        return WrittenBefore(matchers.At(a), matchers.At(b));
      });
    }
    // Sized once, exactly unless values need escapes: growing by doubling would hold up to
    // twice the text of a very large selector.
    out_->reserve(out_->size() + length + 1);
    out_->push_back('{');
    bool first = true;
    const auto write = [&](MatcherView m) {
      if (!first) out_->push_back(',');
      first = false;
      WriteMatcher(m, placeholder_, out_);
    };
    if (ordered) {
      for (const MatcherView m : matchers) {
        if (written(m)) write(m);
      }
    } else {
      for (const uint32_t at : order_) write(matchers.At(at));
    }
    out_->push_back('}');
  }

  // The text WriteMatcher writes for a matcher, as pieces: name, operator and the quoted
  // value, which is the value itself between quotes unless it needs escapes.
  struct MatcherText {
    std::array<std::string_view, 5> pieces;
    size_t count;
  };

  // Requires `m` and, when its value needs escapes, `*quoted` (which this overwrites) to
  // outlive the result.
  static MatcherText TextOf(MatcherView m, std::string* quoted) {
    if (QuotedAsIs(m.value())) return {{m.name(), MatchKindText(m.kind()), "\"", m.value(), "\""}, 5};
    quoted->clear();
    AppendQuoted(quoted, m.value());
    return {{m.name(), MatchKindText(m.kind()), *quoted}, 3};
  }

  // Whether the text WriteMatcher writes for `a` sorts before that for `b`, byte by byte.
  // Inlined always: called from two places, it was otherwise left out of line, and the sort
  // of a long selector took 60% longer.
  [[gnu::always_inline]] bool WrittenBefore(MatcherView a, MatcherView b) {
    // Most pairs differ within their names, which decides without a look at the rest.
    const size_t n = std::min(a.name().size(), b.name().size());
    if (const int c = std::char_traits<char>::compare(a.name().data(), b.name().data(), n); c != 0) return c < 0;
    return Before(TextOf(a, &quoted_[0]), TextOf(b, &quoted_[1]));
  }

  // Whether the concatenated pieces of `a` sort before those of `b`.
  static bool Before(const MatcherText& a, const MatcherText& b) {
    size_t i = 0, j = 0;
    std::string_view x = a.pieces[0], y = b.pieces[0];
    for (;;) {
      while (x.empty() && ++i < a.count) x = a.pieces[i];
      while (y.empty() && ++j < b.count) y = b.pieces[j];
      if (x.empty() || y.empty()) return x.empty() && !y.empty();
      const size_t n = std::min(x.size(), y.size());
      if (const int c = std::char_traits<char>::compare(x.data(), y.data(), n); c != 0) return c < 0;
      x.remove_prefix(n);
      y.remove_prefix(n);
    }
  }

  // " @ " and the time when there is one, then " offset " and the offset when it is not 0
  // (with "-" before a negative one), the order in which Prometheus prints them.
  void WriteModifiers(const AtModifier& at, Duration offset) {
    switch (at.kind) {
      case AtModifier::Kind::None: break;
      case AtModifier::Kind::Timestamp:
        out_->append(" @ ");
        AppendTimestamp(out_, at.timestampMs);
        break;
      case AtModifier::Kind::Start: out_->append(" @ start()"); break;
      case AtModifier::Kind::End: out_->append(" @ end()"); break;
    }
    if (offset.count() == 0) return;
    out_->append(offset.count() < 0 ? " offset -" : " offset ");
    AppendDuration(out_, offset.count() < 0 ? -offset : offset);
  }

  void WriteLabels(const LabelList& labels) {
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      if (it != labels.begin()) out_->append(", ");
      out_->append(*it);
    }
  }

  std::string* out_;
  const LabelMatcher* const placeholder_;
  const PrintedText* const hole_;
  size_t* const hole_at_;
  std::vector<const BinaryOperation*>& pending_;
  std::vector<uint32_t>& order_;
  std::array<std::string, 2>& quoted_;
};

}  // namespace

std::string PrintQuery(const QueryExpr& e, const LabelMatcher* placeholder) {
  std::string out;
  out.reserve(256);  // most queries print shorter: one allocation
  AppendQuery(&out, e, placeholder);
  return out;
}

void AppendQuery(std::string* out, const QueryExpr& e, const LabelMatcher* placeholder) {
  Scratch& scratch = ThreadScratch();
  Printer(out, &scratch, placeholder).Print(e);
  TrimScratch(scratch);
}

size_t AppendQueryAround(std::string* out, const QueryExpr& e, const PrintedText& hole,
                         const LabelMatcher* placeholder) {
  size_t at = out->size();
  Scratch& scratch = ThreadScratch();
  Printer(out, &scratch, placeholder, &hole, &at).Print(e);
  TrimScratch(scratch);
  return at;
}

std::string MatcherText(const LabelMatcher& m) {
  std::string text;
  Printer::WriteMatcher(m.view(), nullptr, &text);
  return text;
}

std::string ExpandPlaceholders(std::string_view printed, std::string_view matcher_text) {
  std::string text;
  for (size_t at = 0; at <= printed.size();) {
    const size_t placeholder = std::min(printed.find(kPlaceholderByte, at), printed.size());
    text.append(printed.substr(at, placeholder - at));
    if (placeholder == printed.size()) break;
    text.append(matcher_text);
    at = placeholder + 1;
  }
  return text;
}

}  // namespace scopegate::expr
