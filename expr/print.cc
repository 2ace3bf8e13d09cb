#include "expr/print.h"

#include <algorithm>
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
  // The texts of one selector's matchers, and each one's place in them, for sorting.
  std::string texts;
  std::vector<std::pair<size_t, size_t>> spans;
};

// Scratch memory beyond this many bytes is not kept for the next query.
constexpr size_t kKeptScratchBytes = 16 * 1024;

class Printer {
 public:
  Printer(std::string* out, Scratch* scratch)
      : out_(out), pending_(scratch->pending), texts_(scratch->texts), spans_(scratch->spans) {}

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
    out_->append(metricName);
    const auto written = [&metricName](const LabelMatcher& m) {
      return metricName.empty() || m.kind() != MatchKind::Equal || m.name() != "__name__";
    };
    const auto count = std::count_if(matchers.begin(), matchers.end(), written);
    if (count == 0) return;
    if (count == 1) {  // nothing to sort
      const LabelMatcher& m = *std::find_if(matchers.begin(), matchers.end(), written);
      out_->push_back('{');
      WriteMatcher(m, out_);
      out_->push_back('}');
      return;
    }
    texts_.clear();
    spans_.clear();
    // Sized once, as is the output below: a generated selector may hold hundreds of thousands
    // of matchers, and growing by doubling would hold up to three times their text.
    size_t length = 0;
    for (const LabelMatcher& m : matchers) length += m.name().size() + m.value().size() + 4;
    texts_.reserve(length);
    spans_.reserve(static_cast<size_t>(count));
    for (const LabelMatcher& m : matchers) {
      if (!written(m)) continue;
      const size_t start = texts_.size();
      WriteMatcher(m, &texts_);
      spans_.emplace_back(start, texts_.size() - start);
    }
    const auto text = [this](const std::pair<size_t, size_t>& s) {
      return std::string_view(texts_).substr(s.first, s.second);
    };
    std::sort(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) { return text(a) < text(b); });
    out_->reserve(out_->size() + texts_.size() + spans_.size() + 1);
    out_->push_back('{');
    for (size_t i = 0; i < spans_.size(); ++i) {
      if (i > 0) out_->push_back(',');
      out_->append(text(spans_[i]));
    }
    out_->push_back('}');
  }

  static void WriteMatcher(const LabelMatcher& m, std::string* out) {
    out->append(m.name());
    out->append(MatchKindText(m.kind()));
    AppendQuoted(out, m.value());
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
  std::vector<const BinaryOperation*>& pending_;
  std::string& texts_;
  std::vector<std::pair<size_t, size_t>>& spans_;
};

}  // namespace

std::string PrintQuery(const QueryExpr& e) {
  std::string out;
  out.reserve(256);  // most queries print shorter: one allocation
  thread_local Scratch scratch;
  Printer(&out, &scratch).Print(e);
  if (scratch.texts.capacity() > kKeptScratchBytes) std::string().swap(scratch.texts);
  if (scratch.spans.capacity() * sizeof(scratch.spans[0]) > kKeptScratchBytes) {
    std::vector<std::pair<size_t, size_t>>().swap(scratch.spans);
  }
  if (scratch.pending.capacity() * sizeof(scratch.pending[0]) > kKeptScratchBytes) {
    std::vector<const BinaryOperation*>().swap(scratch.pending);
  }
  return out;
}

}  // namespace scopegate::expr
