#include "src/auth/json_record.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/auth/utf8_text.h"

namespace scopegate::json_record {

namespace {

namespace json = boost::json;

constexpr size_t kMaxDepth = 10000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at `at`, or -1 when there is none.
int32_t EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Boost.JSON 1.81 refuses unpaired surrogate escapes, which RFC 8259 allows; they are to
// read as U+FFFD. So each one is rewritten to "\uFFFD" (same length) before parsing. In
// well-formed JSON a backslash only ever starts an escape inside a string, so walking the
// escapes from the first backslash finds them without tracking strings; in malformed JSON
// the rewrite changes nothing that would make it well-formed. Gives nothing when the body
// has no unpaired surrogate, so the common body is parsed in place.
std::optional<std::string> WithoutUnpairedSurrogates(std::string_view body) {
  std::optional<std::string> rewritten;
  for (size_t at = body.find('\\'); at != std::string_view::npos; at = body.find('\\', at)) {
    int32_t unit = EscapedUnit(body, at);
    if (unit < 0) {
      at += 2;  // a two-character escape, or a malformed one the parser will refuse
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(body, at + 6))) {
      at += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (!rewritten) rewritten.emplace(body);
      rewritten->replace(at + 2, 4, "FFFD");
    }
    at += 6;
  }
  return rewritten;
}

// The first member whose key is `key`, else the first that matches it ignoring case.
const Member* MatchMember(const Schema& schema, std::string_view key) {
  for (const Member& m : schema.members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : schema.members) {
    if (EqualFold(key, m.key)) return &m;
  }
  return nullptr;
}

enum class Value { kNull, kBool, kNumber, kString, kObject, kArray };

// Where the next value goes: a member of a record, a fresh list element, or nowhere.
struct Slot {
  Kind kind;
  void* place = nullptr;  // nullptr: nowhere, the value is skipped
  const Schema* schema = nullptr;
};

// A compound value being filled: an object filling a record, or an array filling a list.
struct Frame {
  bool is_list;
  void* target;          // the record, or the std::vector of the list
  const Schema* schema;  // the record's type, or the type of the list's elements
  Slot pending;          // records: the member that the current key named
};

// The SAX handler of basic_parser: routes each value to its slot by the rules above.
class Filler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  Filler(const Schema& schema, void* record) : schema_(schema), record_(record) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Begin(Value::kObject); }
  bool on_object_end(size_t, json::error_code&) { return End(); }
  bool on_array_begin(json::error_code&) { return Begin(Value::kArray); }
  bool on_array_end(size_t, json::error_code&) { return End(); }
  bool on_key_part(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ == 0) text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    text_.append(part.data(), part.size());
    RepairUtf8(text_);
    Frame& f = frames_.back();
    const Member* m = MatchMember(*f.schema, text_);
    f.pending = m ? Slot{m->kind, m->locate(f.target), m->schema} : Slot{};
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, size_t, json::error_code&) {
    if (WantsText()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, size_t, json::error_code&) {
    if (WantsText()) {
      text_.append(part.data(), part.size());
      RepairUtf8(text_);
    }
    Scalar(Value::kString);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return Scalar(Value::kNumber); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return Scalar(Value::kNumber); }
  bool on_double(double, json::string_view, json::error_code&) { return Scalar(Value::kNumber); }
  bool on_bool(bool b, json::error_code&) {
    bool_ = b;
    return Scalar(Value::kBool);
  }
  bool on_null(json::error_code&) { return Scalar(Value::kNull); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The slot of the value that starts now; list elements are appended here.
  Slot NextSlot() {
    if (frames_.empty()) return Slot{Kind::kRecord, record_, &schema_};
    Frame& f = frames_.back();
    if (!f.is_list) return f.pending;
    return Slot{Kind::kRecord, f.schema->list.append(f.target), f.schema};
  }

  bool WantsText() const {
    if (skip_depth_ > 0 || frames_.empty() || frames_.back().is_list) return false;
    const Slot& s = frames_.back().pending;
    return s.place && (s.kind == Kind::kText || s.kind == Kind::kOptionalText);
  }

  bool Scalar(Value v) {
    if (skip_depth_ > 0) return true;
    Slot s = NextSlot();
    if (!s.place) return true;
    switch (v) {
      case Value::kNull:
        ApplyNull(s);
        break;
      case Value::kString:
        if (s.kind == Kind::kText) {
          *static_cast<std::string*>(s.place) = text_;
        } else if (s.kind == Kind::kOptionalText) {
          *static_cast<std::optional<std::string>*>(s.place) = text_;
        } else {
          ApplyWrongType(s);
        }
        break;
      case Value::kBool:
        if (s.kind == Kind::kBool) {
          *static_cast<bool*>(s.place) = bool_;
        } else {
          ApplyWrongType(s);
        }
        break;
      default:
        ApplyWrongType(s);
        break;
    }
    return true;
  }

  bool Begin(Value v) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Slot s = NextSlot();
    if (v == Value::kObject && s.place && s.kind == Kind::kRecord) {
      frames_.push_back(Frame{false, s.place, s.schema, Slot{}});
    } else if (v == Value::kArray && s.place && s.kind == Kind::kList) {
      s.schema->list.clear(s.place);  // a repeated key fills a fresh list
      frames_.push_back(Frame{true, s.place, s.schema, Slot{}});
    } else if (v == Value::kArray && s.place && s.kind == Kind::kOptionalList) {
      frames_.push_back(Frame{true, s.schema->list.make_fresh(s.place), s.schema, Slot{}});
    } else {
      if (s.place) ApplyWrongType(s);
      skip_depth_ = 1;
    }
    return true;
  }

  bool End() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  static void ApplyNull(const Slot& s) {
    switch (s.kind) {
      case Kind::kOptionalText:
        static_cast<std::optional<std::string>*>(s.place)->reset();
        break;
      case Kind::kList:
        s.schema->list.clear(s.place);
        break;
      case Kind::kOptionalList:
        s.schema->list.reset(s.place);
        break;
      default:  // text, boolean and record members keep what they hold
        break;
    }
  }

  // A value of the wrong type is skipped, but an absent optional member becomes present
  // and empty on the way.
  static void ApplyWrongType(const Slot& s) {
    if (s.kind == Kind::kOptionalText) {
      auto* text = static_cast<std::optional<std::string>*>(s.place);
      if (!text->has_value()) text->emplace();
    } else if (s.kind == Kind::kOptionalList) {
      if (!s.schema->list.present(s.place)) s.schema->list.make_fresh(s.place);
    }
  }

  const Schema& schema_;
  void* record_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;  // > 0 while inside a compound value that is being skipped
  std::string text_;       // the key, or the text value, being assembled
  bool bool_ = false;
};

}  // namespace

bool Decode(std::string_view body, const Schema& schema, void* record) {
  std::optional<std::string> rewritten = WithoutUnpairedSurrogates(body);
  if (rewritten) body = *rewritten;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the filler
  json::basic_parser<Filler> parser(options, schema, record);
  json::error_code ec;
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  return !ec && parser.done() && used == body.size();
}

}  // namespace scopegate::json_record
