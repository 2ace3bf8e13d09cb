#include "expr/print.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "expr/literal_text.h"

namespace scopegate::expr {

namespace {

class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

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
  void WriteSelector(const std::string& metricName, const std::vector<LabelMatcher>& matchers) {
    texts_.clear();
    spans_.clear();
    for (const LabelMatcher& m : matchers) {
      if (!metricName.empty() && m.kind() == MatchKind::Equal && m.name() == "__name__") continue;
      const size_t start = texts_.size();
      texts_.append(m.name());
      texts_.append(MatchKindText(m.kind()));
      AppendQuoted(&texts_, m.value());
      spans_.emplace_back(start, texts_.size() - start);
    }
    out_->append(metricName);
    if (spans_.empty()) return;
    const auto text = [this](const std::pair<size_t, size_t>& s) {
      return std::string_view(texts_).substr(s.first, s.second);
    };
    std::sort(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) { return text(a) < text(b); });
    out_->push_back('{');
    for (size_t i = 0; i < spans_.size(); ++i) {
      if (i > 0) out_->push_back(',');
      out_->append(text(spans_[i]));
    }
    out_->push_back('}');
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

  void WriteLabels(const std::vector<std::string>& labels) {
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_->append(", ");
      out_->append(labels[i]);
    }
  }

  std::string* out_;
  // Operators of the binary chains being printed whose right operand is still to come.
  std::vector<const BinaryOperation*> pending_;
  // Scratch space of WriteSelector, kept to reuse its memory across selectors.
  std::string texts_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

}  // namespace

std::string PrintQuery(const QueryExpr& e) {
  std::string out;
  out.reserve(64);
  Printer(&out).Print(e);
  return out;
}

}  // namespace scopegate::expr
