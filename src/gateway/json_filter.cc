#include "src/gateway/json_filter.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <utility>
#include <vector>

namespace scopegate::json_filter {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// The output is handed to its body in pieces of about this size.
constexpr std::size_t kOutputPiece = 64 * 1024;
// A body in a file is read in pieces of this size.
constexpr std::size_t kReadPiece = 64 * 1024;

// Go's escape of each byte in a JSON string; null: the byte as it is. U+2028 and U+2029, the
// other two characters Go escapes, are multi-byte and handled apart.
constexpr std::array<const char*, 256> kEscapes = [] {
  std::array<const char*, 256> e{};
  constexpr const char* kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c) e[c] = kControls[c];
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  e['<'] = "\\u003c";
  e['>'] = "\\u003e";
  e['&'] = "\\u0026";
  return e;
}();

// The actual kind of a value as it begins.
enum class Actual : std::uint8_t { kObject, kArray, kString, kScalar, kNull };

bool Fits(const Shape& shape, Actual actual, bool top) {
  switch (shape.kind) {
    case Kind::kAny:
      return true;
    case Kind::kObject:
      return actual == Actual::kObject || (actual == Actual::kNull && !top);
    case Kind::kArray:
      return actual == Actual::kArray || (actual == Actual::kNull && !top);
    case Kind::kString:
      return actual == Actual::kString;
  }
  return false;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
    case Kind::kString:
      return "a string";
    case Kind::kAny:
      break;
  }
  return "a value";
}

// The kept text: a piece in memory, handed to the body when it grows past kOutputPiece.
class Output {
 public:
  Output(std::size_t spill_above, bool write) : spill_above_(spill_above), write_(write) {}

  std::string& text() { return piece_; }

  // Hands the piece over once it is large (`force`: whatever it holds).
  Status Hand(bool force) {
    if (piece_.size() < kOutputPiece && !force) return Ok{};
    Status appended = write_ ? body_.Append(piece_, spill_above_) : Status(Ok{});
    piece_.clear();
    return appended;
  }

  http::SpillingBody& body() { return body_; }

 private:
  const std::size_t spill_above_;
  const bool write_;
  std::string piece_;
  http::SpillingBody body_;
};

// The event handler of Boost.JSON's parser: follows the shape and writes the kept part.
class Handler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Handler(const Shape& shape, const Decisions& decisions, Output& output)
      : top_(shape), decisions_(decisions), output_(output) {}

  // Why the handler stopped the parser; empty when the parser stopped on its own.
  const std::string& reason() const { return reason_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return Open(Actual::kObject, ec); }
  bool on_object_end(std::size_t, error_code& ec) { return Close('}', ec); }
  bool on_array_begin(error_code& ec) { return Open(Actual::kArray, ec); }
  bool on_array_end(std::size_t, error_code& ec) { return Close(']', ec); }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (skip_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    text_.append(s.data(), s.size());
    const bool ok = Key(ec);
    text_.clear();
    return ok;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (skip_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    text_.append(s.data(), s.size());
    const bool ok = String(ec);
    text_.clear();
    return ok;
  }
  bool on_number_part(json::string_view s, error_code& ec) { return Number(s, false, ec); }
  bool on_int64(std::int64_t, json::string_view s, error_code& ec) { return Number(s, true, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, error_code& ec) {
    return Number(s, true, ec);
  }
  bool on_double(double, json::string_view s, error_code& ec) { return Number(s, true, ec); }
  bool on_bool(bool b, error_code& ec) {
    return Literal(Actual::kScalar, b ? "true" : "false", ec);
  }
  bool on_null(error_code& ec) { return Literal(Actual::kNull, "null", ec); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // An open object or array.
  struct Frame {
    const Shape* shape;
    bool object;
    std::size_t written = 0;      // members or elements written so far
    const Shape* next = nullptr;  // object: the shape of the member whose key was read
    std::uint32_t seen = 0;       // object: the named members read so far, one bit each
  };
  // An open item: what it wrote while unmarked is held.
  struct Item {
    std::string held;
    bool marked = false;
    std::size_t depth = 0;  // frames_.size() when it began
  };
  // What becomes of a value as it begins.
  enum class Fate { kWrite, kSkip, kFail };

  // Where text goes: the innermost item while it is unmarked (the items around a marked one
  // are marked too), else the output.
  std::string& Sink() {
    return !items_.empty() && !items_.back().marked ? items_.back().held : output_.text();
  }

  bool Fail(std::string reason, error_code& ec) {
    reason_ = std::move(reason);
    ec = make_error_code(boost::system::errc::bad_message);
    return false;
  }

  // The shape of the value that begins now and whether it is written: writes the separator
  // before an array element (an item takes its own) and opens an item.
  Fate Begin(Actual actual, const Shape*& shape) {
    if (frames_.empty()) {
      shape = &top_;
    } else if (Frame& parent = frames_.back(); parent.object) {
      shape = parent.next;
      if (shape == nullptr) return Fate::kSkip;
    } else {
      shape = parent.shape->kind == Kind::kAny ? &kAnyValue : parent.shape->others;
    }
    if (!Fits(*shape, actual, frames_.empty())) {
      reason_ = std::string("expected ") + KindName(shape->kind);
      return Fate::kFail;
    }
    if (!frames_.empty() && !frames_.back().object) {
      Frame& parent = frames_.back();
      if (shape->effect == Effect::kItem) {
        items_.push_back(Item{parent.written > 0 ? "," : "", false, frames_.size()});
      } else if (parent.written++ > 0) {
        Sink() += ',';
      }
    }
    return Fate::kWrite;
  }

  // After a value: closes the item it was, if any, and hands the output over when large.
  bool End(error_code& ec) {
    if (!items_.empty() && items_.back().depth == frames_.size()) {
      if (items_.back().marked) ++frames_.back().written;
      items_.pop_back();
    }
    if (Status handed = output_.Hand(false); !handed.ok()) return Fail(handed.error(), ec);
    return true;
  }

  // Marks the innermost item and every unmarked one around it, writing out what they held.
  void Mark() {
    std::size_t first = items_.size();
    while (first > 0 && !items_[first - 1].marked) --first;
    for (std::size_t i = first; i < items_.size(); ++i) {
      items_[i].marked = true;
      output_.text() += items_[i].held;
      std::string().swap(items_[i].held);
    }
  }

  bool Open(Actual actual, error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Shape* shape = nullptr;
    switch (Begin(actual, shape)) {
      case Fate::kSkip:
        skip_ = 1;
        return true;
      case Fate::kFail:
        return Fail(reason_, ec);
      case Fate::kWrite:
        break;
    }
    Sink() += actual == Actual::kObject ? '{' : '[';
    frames_.push_back(Frame{shape, actual == Actual::kObject});
    return true;
  }

  bool Close(char bracket, error_code& ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame& frame = frames_.back();
    if (frame.object && frame.shape->kind == Kind::kObject) {
      for (std::size_t i = 0; i < frame.shape->members.size(); ++i) {
        const Member& m = frame.shape->members[i];
        if (m.required && (frame.seen & (1u << i)) == 0) {
          return Fail("no \"" + std::string(m.key) + "\"", ec);
        }
      }
    }
    Sink() += bracket;
    frames_.pop_back();
    return End(ec);
  }

  // The key in text_ was read: finds the member's shape, and writes the key unless the
  // member is left out.
  bool Key(error_code& ec) {
    Frame& frame = frames_.back();
    const Shape* next = frame.shape->kind == Kind::kAny ? &kAnyValue : frame.shape->others;
    for (std::size_t i = 0; i < frame.shape->members.size(); ++i) {
      if (frame.shape->members[i].key != text_) continue;
      if (frame.seen & (1u << i)) return Fail("\"" + text_ + "\" given twice", ec);
      frame.seen |= 1u << i;
      next = frame.shape->members[i].shape;
      break;
    }
    if (next != nullptr && next->effect == Effect::kKeyedMember && !decisions_.keepMember(text_)) {
      next = nullptr;
    }
    frame.next = next;
    if (next != nullptr) {
      std::string& sink = Sink();
      if (frame.written++ > 0) sink += ',';
      AppendString(sink, text_);
      sink += ':';
    }
    return true;
  }

  // The string in text_ was read.
  bool String(error_code& ec) {
    const Shape* shape = nullptr;
    switch (Begin(Actual::kString, shape)) {
      case Fate::kSkip:
        return true;
      case Fate::kFail:
        return Fail(reason_, ec);
      case Fate::kWrite:
        break;
    }
    switch (shape->effect) {
      case Effect::kProjectLabel:
        if (text_ == decisions_.project) Mark();
        break;
      case Effect::kCollect:
        decisions_.collect(text_);
        break;
      case Effect::kStatus:
        if (text_ != shape->status) {
          return Fail("status \"" + text_ + "\", not \"" + std::string(shape->status) + "\"", ec);
        }
        break;
      case Effect::kNone:
      case Effect::kItem:
      case Effect::kKeyedMember:
        break;
    }
    AppendString(Sink(), text_);
    return End(ec);
  }

  // A part of a number (`last`: its last part) was read; the digits are copied as they are.
  bool Number(json::string_view s, bool last, error_code& ec) {
    if (skip_ > 0) return true;
    if (!in_number_) {
      const Shape* shape = nullptr;
      const Fate fate = Begin(Actual::kScalar, shape);
      if (fate == Fate::kFail) return Fail(reason_, ec);
      in_number_ = true;
      number_skipped_ = fate == Fate::kSkip;
    }
    if (!number_skipped_) Sink().append(s.data(), s.size());
    if (!last) return true;
    in_number_ = false;
    return number_skipped_ || End(ec);
  }

  bool Literal(Actual actual, const char* text, error_code& ec) {
    if (skip_ > 0) return true;
    const Shape* shape = nullptr;
    switch (Begin(actual, shape)) {
      case Fate::kSkip:
        return true;
      case Fate::kFail:
        return Fail(reason_, ec);
      case Fate::kWrite:
        break;
    }
    Sink() += text;
    return End(ec);
  }

  const Shape& top_;
  const Decisions& decisions_;
  Output& output_;
  std::vector<Frame> frames_;
  std::vector<Item> items_;
  std::size_t skip_ = 0;  // nesting inside a value left out
  std::string text_;      // the key or string being read, decoded
  bool in_number_ = false;
  bool number_skipped_ = false;
  std::string reason_;
};

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // where the bytes not yet copied begin
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = kEscapes[c];
    std::size_t width = 1;
    if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      escape = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      width = 3;
    }
    if (escape == nullptr) continue;
    out.append(text.data() + plain, i - plain);
    out += escape;
    i += width - 1;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

Result<http::SpillingBody> Filter(const Source& source, const Shape& shape,
                                  const Decisions& decisions, std::size_t spill_above) {
  Output output(spill_above, decisions.write);
  json::basic_parser<Handler> parser(json::parse_options{}, shape, decisions, output);
  // Feeds one piece; `more`: pieces follow.
  auto feed = [&parser](std::string_view piece, bool more) -> Status {
    error_code ec;
    const std::size_t used = parser.write_some(more, piece.data(), piece.size(), ec);
    if (ec) {
      const std::string& reason = parser.handler().reason();
      return Failure{reason.empty() ? ec.message() : reason};
    }
    if (used < piece.size()) return Failure{"text after the JSON value"};
    return Ok{};
  };
  if (source.file == nullptr) {
    if (Status fed = feed(source.memory, false); !fed.ok()) return fed.failure();
  } else {
    std::string piece(kReadPiece, '\0');
    std::uint64_t offset = 0;
    const std::uint64_t size = source.file->size();
    do {
      auto read = source.file->ReadAt(offset, piece.data(), piece.size());
      if (!read.ok()) return read.failure();
      offset += *read;
      const bool more = *read > 0 && offset < size;
      if (Status fed = feed(std::string_view(piece.data(), *read), more); !fed.ok()) {
        return fed.failure();
      }
      if (!more) break;
    } while (true);
  }
  if (Status handed = output.Hand(true); !handed.ok()) return handed.failure();
  return std::move(output.body());
}

}  // namespace scopegate::json_filter
