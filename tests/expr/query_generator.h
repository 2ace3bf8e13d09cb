// QueryGenerator: random, well-typed query texts for property tests, with the surface
// variety clients produce (letter case of keywords, quote styles, escapes, number forms,
// comments and white space) so that parsing and printing meet every written form. In the
// extended dialect it also writes the constructs of Prometheus 2.42: "@" and negative
// offsets, compound durations and "ms", "atan2", "group", keywords as metric names and the
// functions only that dialect knows.
#ifndef SCOPEGATE_TESTS_EXPR_QUERY_GENERATOR_H_
#define SCOPEGATE_TESTS_EXPR_QUERY_GENERATOR_H_

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/dialect.h"
#include "expr/expr_type.h"
#include "expr/function_table.h"

namespace scopegate::expr::testing {

class QueryGenerator {
 public:
  explicit QueryGenerator(uint64_t seed, Dialect dialect = Dialect::Classic)
      : rng_(seed), extended_(dialect == Dialect::Extended) {}

  // A query of any of the four types.
  std::string Query() {
    switch (Below(8)) {
      case 0: return Of(ExprType::Scalar, 3).text;
      case 1: return Of(ExprType::RangeVector, 3).text;
      case 2: return String();
      default: return Of(ExprType::InstantVector, 4).text;
    }
  }

  // Random bytes, biased towards the ones that quoting must handle: quotes, backslashes,
  // control bytes, invalid UTF-8, non-printable and printable non-ASCII characters.
  std::string HostileBytes(size_t max_len) {
    static const std::vector<std::string> kPieces = {
        "\"", "\\", "'", "`", "\n", "\r", "\t", std::string(1, '\0'), "\x7f", "\xff", "\xc3",
        "\xed\xa0\x80", "\xc2\xa0", "\xe2\x80\xa8", "\xef\xbb\xbf", "é", "\xf0\x9f\x98\x80",
        "p1", "a", "}", "{", ",", "=", "~", "#", " ", "project_id",
    };
    std::string s;
    const size_t n = Below(max_len + 1);
    for (size_t i = 0; i < n; ++i) {
      if (Below(3) == 0) {
        s.push_back(static_cast<char>(Below(256)));
      } else {
        s += kPieces[Below(kPieces.size())];
      }
    }
    return s;
  }

 private:
  // A generated expression; `chain` when its text is a binary operation (or a subquery
  // over one) and so needs parentheses to stand as an operand.
  struct Piece {
    std::string text;
    bool chain = false;
  };

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Below(v.size())]; }

  // Optional white space or comment between tokens.
  std::string Sp() {
    switch (Below(12)) {
      case 0: return " ";
      case 1: return "\n  ";
      case 2: return " # note }{)(\"'\n";
      case 3: return "\t";
      default: return "";
    }
  }
  // Mandatory separation between two words.
  std::string Gap() { std::string s = Sp(); return s.empty() ? " " : s; }

  // A keyword in a random letter case.
  std::string Keyword(std::string_view k) {
    std::string s(k);
    switch (Below(4)) {
      case 0: for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
      case 1: s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))); break;
      default: break;
    }
    return s;
  }

  std::string Operand(const Piece& p) { return p.chain ? "(" + Sp() + p.text + Sp() + ")" : p.text; }

  std::string Duration() {
    static const std::vector<std::string> kUnits = {"s", "m", "h", "d", "w", "y"};
    static const std::vector<std::string> kCommon = {"5m", "1h", "30s", "60s", "300s", "7d", "1w", "90m", "120m", "365d"};
    static const std::vector<std::string> kCompound = {"1h30m", "1m30s", "500ms", "1s500ms", "2d12h", "1y2w",
                                                       "1000ms", "90s1ms", "0h5m", "1w1d1h1m1s1ms"};
    if (extended_ && OneIn(3)) return Pick(kCompound);
    if (OneIn(2)) return Pick(kCommon);
    return std::to_string(1 + Below(200)) + Pick(kUnits);
  }

  // The modifiers of a selector or subquery: an offset, and in the extended dialect also
  // "@" and negative offsets, in either order.
  std::string Modifiers() {
    std::string offset;
    if (OneIn(4)) offset = Gap() + Keyword("offset") + Gap() + (extended_ && OneIn(3) ? "-" + Sp() : "") + Duration();
    if (!extended_ || !OneIn(4)) return offset;
    static const std::vector<std::string> kTimes = {"100", "-100", "+5", "1700000000", "1.5", "0.0005", "1e3",
                                                    "0x10", "010", "-0.25", "start()", "end()", "START ( )"};
    const std::string at = Gap() + "@" + Sp() + Pick(kTimes);
    return OneIn(2) ? at + offset : offset + at;
  }


  std::string Number() {
    static const std::vector<std::string> kNumbers = {
        "0", "1", "2.5", "0.5", ".5", "5.", "010", "08", "0x1F", "0Xff", "1e6", "1E-5", "1.5e+3",
        "123456", "1234567", "0.0001", "0.00001", "Inf", "nan", "NaN", "inf", "99999999999999999999",
        "1e308", "1e-320", "3.14159", "010.5", "0.1",
    };
    if (OneIn(3)) return std::to_string(Below(100000));
    return Pick(kNumbers);
  }

  // A string literal holding hostile bytes, in one of the three quote styles.
  std::string String() {
    const std::string raw = HostileBytes(6);
    switch (Below(3)) {
      case 0: {
        // Backquotes take their content literally: only valid UTF-8 without backquotes.
        std::string s = "`";
        for (char c : raw) {
          if (c != '`' && static_cast<unsigned char>(c) < 0x80) s.push_back(c);
        }
        return s + "`";
      }
      default: {
        const char q = OneIn(2) ? '"' : '\'';
        std::string s(1, q);
        for (unsigned char c : raw) {
          if (c == static_cast<unsigned char>(q) || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
          } else if (c == '\n') {
            s += "\\n";
          } else if (c >= 0x80 || c < 0x20) {
            // Escapes in every form the language has.
            char buf[8];
            switch (Below(3)) {
              case 0: std::snprintf(buf, sizeof buf, "\\x%02x", c); break;
              case 1: std::snprintf(buf, sizeof buf, "\\X%02X", c); buf[1] = 'x'; break;
              default: std::snprintf(buf, sizeof buf, "\\%03o", c); break;
            }
            s += buf;
          } else {
            s += static_cast<char>(c);
          }
        }
        if (OneIn(4)) s += OneIn(2) ? "\\u00e9" : "\\U0001F600";
        s += q;
        return s;
      }
    }
  }

  std::string LabelName() {
    static const std::vector<std::string> kLabels = {
        "job", "instance", "zone", "a", "a0", "_x", "project_id", "Project_ID", "on", "by", "bool",
        "inf", "nan", "offset", "sum", "le", "__name__x", "group_left",
    };
    return Pick(kLabels);
  }

  std::string MetricName() {
    static const std::vector<std::string> kNames = {
        "up", "http_requests_total", "foo:bar", "node_cpu_seconds_total", "x", "_y", ":z",
        "Infinity", "nan_count", "rate_limit", "sum_x",
    };
    // Keywords that name metrics where an operand stands in Prometheus 2.42.
    static const std::vector<std::string> kKeywordNames = {
        "sum", "count", "group", "topk", "and", "or", "unless", "offset", "by", "without", "start", "end",
    };
    if (extended_ && OneIn(8)) return Keyword(Pick(kKeywordNames));
    return Pick(kNames);
  }

  std::string Matcher(bool* empty_ok) {
    static const std::vector<std::string> kOps = {"=", "!=", "=~", "!~"};
    static const std::vector<std::string> kRegexes = {"a.*", ".+", "web|api", "[0-9]+", "", ".*", "p1"};
    const std::string op = Pick(kOps);
    std::string value;
    if (op[1] == '~') {
      value = "\"" + Pick(kRegexes) + "\"";
      // Whether the empty label value satisfies this matcher.
      const bool matches_empty = value == "\"\"" || value == "\".*\"";
      *empty_ok = op == "=~" ? matches_empty : !matches_empty;
    } else {
      value = OneIn(4) ? "\"\"" : String();
      const bool is_empty = value == "\"\"" || value == "''" || value == "``";
      *empty_ok = op == "=" ? is_empty : !is_empty;
    }
    return LabelName() + Sp() + op + Sp() + value;
  }

  std::string Selector() {
    std::string name = OneIn(4) ? "" : MetricName();
    std::vector<std::string> matchers;
    bool any_rejects_empty = !name.empty();
    const size_t n = name.empty() ? 1 + Below(3) : Below(3);
    for (size_t i = 0; i < n; ++i) {
      bool empty_ok;
      matchers.push_back(Matcher(&empty_ok));
      any_rejects_empty |= !empty_ok;
    }
    if (!any_rejects_empty) matchers.push_back("job!=\"\"");
    if (name.empty() && OneIn(3)) matchers.push_back("__name__=\"" + MetricName() + "\"");
    if (matchers.empty() && OneIn(2)) return name;
    std::string s = name + Sp() + "{";
    for (size_t i = 0; i < matchers.size(); ++i) s += (i ? "," : "") + Sp() + matchers[i];
    if (!matchers.empty() && OneIn(4)) s += ",";
    return s + Sp() + "}";
  }

  // Prometheus 2.42 reads "inf" and "nan" as numbers in a label list.
  std::string LabelList() {
    std::string s = "(";
    const size_t n = Below(3);
    for (size_t i = 0; i < n; ++i) {
      std::string label = LabelName();
      if (extended_ && (label == "inf" || label == "nan")) label = "group";
      s += (i ? "," + Sp() : "") + label;
    }
    return s + ")";
  }

  Piece Of(ExprType type, int depth) {
    switch (type) {
      case ExprType::Scalar: return ScalarExpr(depth);
      case ExprType::InstantVector: return InstantExpr(depth);
      case ExprType::RangeVector: return RangeExpr(depth);
      case ExprType::String: return {String()};
    }
    return {};
  }

  Piece Call(ExprType want, int depth) {
    std::vector<const FunctionSpec*> fits;
    for (const FunctionSpec& f : AllFunctions()) {
      if (f.returnType == want && (extended_ || !f.extendedOnly)) fits.push_back(&f);
    }
    const FunctionSpec& f = *Pick(fits);
    size_t n = f.argTypes.size();
    if (f.variadic == 1 && OneIn(2)) n -= 1;
    if (f.variadic == -1) n = n - 1 + Below(3);
    std::string s = std::string(f.name) + "(";
    for (size_t i = 0; i < n; ++i) {
      const ExprType t = f.argTypes[std::min(i, f.argTypes.size() - 1)];
      s += (i ? "," + Sp() : "") + Of(t, depth - 1).text;
    }
    return {s + ")"};
  }

  Piece Aggregate(int depth) {
    static const std::vector<std::string> kOps = {"sum", "avg", "count", "min", "max", "stddev", "stdvar",
                                                  "topk", "bottomk", "count_values", "quantile", "group"};
    const std::string op = kOps[Below(kOps.size() - (extended_ ? 0 : 1))];
    std::string clause;
    if (!OneIn(3)) clause = Keyword(OneIn(2) ? "by" : "without") + Sp() + LabelList();
    const bool before = OneIn(2);
    std::string s = Keyword(op) + (before && !clause.empty() ? Gap() + clause + Sp() : Sp()) + "(";
    if (op == "count_values") s += String() + "," + Sp();
    if (op == "topk" || op == "bottomk" || op == "quantile") s += ScalarExpr(depth - 1).text + "," + Sp();
    s += InstantExpr(depth - 1).text + ")";
    if (!before && !clause.empty()) s += Gap() + clause;
    return {s};
  }

  // Binary operator text and its modifiers for the given operand types.
  std::string Operator(bool lhs_scalar, bool rhs_scalar) {
    static const std::vector<std::string> kArith = {"+", "-", "*", "/", "%", "^"};
    static const std::vector<std::string> kCompare = {"==", "!=", "<", "<=", ">", ">="};
    static const std::vector<std::string> kSet = {"and", "or", "unless"};
    const bool vectors = !lhs_scalar && !rhs_scalar;
    std::string op;
    bool comparison = false, set = false;
    switch (Below(vectors ? 3 : 2)) {
      case 0: op = extended_ && OneIn(5) ? Keyword("atan2") : Pick(kArith); break;
      case 1: op = Pick(kCompare); comparison = true; break;
      default: op = Keyword(Pick(kSet)); set = true; break;
    }
    std::string s = (set || std::isalpha(static_cast<unsigned char>(op[0])) ? Gap() : Sp()) + op;
    if (comparison && (lhs_scalar && rhs_scalar ? true : OneIn(2))) s += Gap() + Keyword("bool");
    if (vectors && OneIn(2)) {
      const bool on = OneIn(2);
      std::string list = LabelList();
      s += Gap() + Keyword(on ? "on" : "ignoring") + Sp() + list;
      if (!set && OneIn(2)) {
        s += Gap() + Keyword(OneIn(2) ? "group_left" : "group_right");
        // An include list must not repeat an "on" label: use labels outside LabelName().
        // Without a list, a "(" after the modifier would be read as one, so the right
        // operand must then be a plain selector.
        if (OneIn(2)) {
          s += Sp() + (OneIn(2) ? "(extra)" : "(extra, other)");
        } else {
          bare_group_ = true;
        }
      }
    } else if (!vectors && !set && OneIn(6)) {
      s += Gap() + Keyword("ignoring") + "()";  // dropped with a scalar operand
    }
    return s + Gap();
  }

  // The right operand of a vector operator just generated.
  Piece RightOperand(int depth) {
    if (std::exchange(bare_group_, false)) return {Selector()};
    return InstantExpr(depth);
  }

  Piece ScalarExpr(int depth) {
    if (depth <= 0) return {Number()};
    switch (Below(7)) {
      case 0: return {"scalar(" + InstantExpr(depth - 1).text + ")"};
      case 1: return {"time()"};
      case 2: {
        Piece l = ScalarExpr(depth - 1), r = ScalarExpr(depth - 1);
        return {Operand(l) + Operator(true, true) + Operand(r), true};
      }
      case 3: return {"(" + ScalarExpr(depth - 1).text + ")"};
      case 4: return {(OneIn(2) ? "-" : "+") + Sp() + Operand(ScalarExpr(depth - 1))};
      default: return {Number()};
    }
  }

  Piece InstantExpr(int depth) {
    if (depth <= 0) return {Selector() + Modifiers()};
    switch (Below(9)) {
      case 0: return Aggregate(depth);
      case 1: return Call(ExprType::InstantVector, depth);
      case 2: case 3: {
        const bool lhs_scalar = OneIn(4);
        const bool rhs_scalar = !lhs_scalar && OneIn(4);
        Piece l = lhs_scalar ? ScalarExpr(depth - 1) : InstantExpr(depth - 1);
        const std::string op = Operator(lhs_scalar, rhs_scalar);
        Piece r = rhs_scalar ? ScalarExpr(depth - 1) : RightOperand(depth - 1);
        return {Operand(l) + op + Operand(r), true};
      }
      case 4: return {"(" + Sp() + InstantExpr(depth - 1).text + Sp() + ")"};
      case 5: return {(OneIn(2) ? "-" : "+") + Operand(InstantExpr(depth - 1))};
      default: return {Selector() + Modifiers()};
    }
  }

  Piece RangeExpr(int depth) {
    const std::string range = "[" + Sp() + Duration() + Sp();
    const std::string step = OneIn(2) ? "" : Duration();
    switch (depth <= 0 ? 0 : Below(4)) {
      case 0: case 1: return {Selector() + range + "]" + Modifiers()};
      case 2: {
        // A subquery directly on a primary.
        Piece inner = OneIn(2) ? Call(ExprType::InstantVector, depth - 1) : Aggregate(depth - 1);
        return {inner.text + range + ":" + Sp() + step + "]" + Modifiers()};
      }
      default: {
        if (extended_) {
          // Prometheus 2.42 binds a subquery to the operand before it: parenthesise a chain.
          Piece inner = InstantExpr(depth - 1);
          return {"(" + inner.text + ")" + range + ":" + Sp() + step + "]" + Modifiers()};
        }
        // A subquery over a whole chain that ends in parentheses or an offset.
        Piece lhs = InstantExpr(depth - 1);
        const std::string op = Operator(false, false);
        const bool bare = std::exchange(bare_group_, false);
        std::string tail = OneIn(2) && !bare ? "(" + InstantExpr(depth - 1).text + ")"
                                             : Selector() + Gap() + Keyword("offset") + Gap() + Duration();
        return {Operand(lhs) + op + tail + range + ":" + step + "]" + Modifiers(), true};
      }
    }
  }

  std::mt19937_64 rng_;
  bool extended_;
  bool bare_group_ = false;  // the last operator ended in a group modifier without list
};

}  // namespace scopegate::expr::testing

#endif  // SCOPEGATE_TESTS_EXPR_QUERY_GENERATOR_H_
