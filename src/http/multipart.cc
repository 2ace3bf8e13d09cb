/*
 * Turns a multipart form body into field names with their values, and a header value into a type
 * with parameters. DecodeMultipartFields drives the work: Reader walks the body once and cuts it
 * into parts whose data are views of the body, and ParseMediaType reads a part's disposition to
 * find its name and whether it is a file. Budget holds what is left of the form limits; Reader
 * only consults it, so the driving loop must charge one part before it asks for the next.
 * Quoted-printable field values are decoded twice, first for their size, then to store them.
 */
#include "src/http/multipart.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace scopegate::http {
namespace {

// ---------------------------------------------------------------------------------------
// Media types

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

// A token byte is printable ASCII other than the space and the tspecials, so '*', '%' and the
// single quote are token bytes; RFC 2231 names and unquoted extended values depend on that.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = kTSpecials.find(static_cast<char>(c)) == kTSpecials.npos;
  return t;
}();

bool IsTokenByte(char c) { return kTokenByte[static_cast<unsigned char>(c)]; }
bool IsTSpecial(char c) { return kTSpecials.find(c) != kTSpecials.npos; }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a byte that IsHex accepts. Setting bit 0x20 folds upper case to lower: 'F' is 0x46,
// becomes 0x66 ('f') and gives 15.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

// UTF-8 forms of the white space characters outside ASCII (Unicode White_Space).
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character at the start (or, with `at_end`, the end) of `s`.
std::size_t SpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(at_end ? s.back() : s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (std::size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (std::size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

// Splits off the longest run of token bytes; callers take an empty first half as failure.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  const auto end = std::find_if_not(v.begin(), v.end(), IsTokenByte);
  const std::size_t n = static_cast<std::size_t>(end - v.begin());
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string (unquoted; a backslash before a tspecial escapes it, any
// other backslash is literal, as browsers send Windows paths). Failure: nothing taken.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::pair{std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return std::pair{std::move(out), v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// `name` and `value` are copies; `rest` is a view of the caller's text just after the value, where
// parsing goes on.
struct MediaParam {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value" at the start of `v`.
std::optional<MediaParam> ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimLeftSpace(after_name);
  if (!rest.starts_with('=')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return MediaParam{AsciiLowered(name), std::move(value->first), value->second};
}

// Tokens must fill the whole text: `form-data` and `text/plain` pass, `text/` and `text/plain x`
// do not.
bool ValidTypeText(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  auto [subtype, tail] = ConsumeToken(rest.substr(1));
  return !subtype.empty() && tail.empty();
}

// Copies bytes other than escapes as they are, '+' included. A '%' without two hex digits after it
// fails the whole text: for `%4`, i + 2 is 2, which is not below the size of 2.
std::optional<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// An RFC 2231 extended value: charset'language'percent-encoded-text, for US-ASCII or UTF-8.
std::optional<std::string> Decode2231(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == v.npos) return std::nullopt;
  // The language between the quotes is ignored: in utf-8'en'a%20b the quotes are at 5 and 8, and
  // `a%20b` decodes to `a b`. Later quotes belong to the text.
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == v.npos) return std::nullopt;
  const std::string charset = AsciiLowered(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentHexUnescape(v.substr(q2 + 1));
}

using Pieces = std::map<std::string, std::string>;

// Joins the RFC 2231 pieces ("name*", "name*0", "name*1*", ...) of one parameter.
std::optional<std::string> JoinPieces(const std::string& name, const Pieces& pieces) {
  // A whole extended value wins over numbered pieces; when it does not decode, the pieces are not
  // tried.
  if (auto it = pieces.find(name + "*"); it != pieces.end()) return Decode2231(it->second);
  std::string out;
  bool any = false;
  // Joins by number, wherever the pieces stood in the header, up to the first missing number: of
  // `*0*`, `*1` and `*3` the last is dropped. Only an encoded piece 0 carries the charset prefix.
  // A piece that does not decode adds nothing, yet later ones still count.
  for (int n = 0;; ++n) {
    const std::string simple = name + "*" + std::to_string(n);
    if (auto it = pieces.find(simple); it != pieces.end()) {
      out += it->second;
      any = true;
      continue;
    }
    auto it = pieces.find(simple + "*");
    if (it == pieces.end()) break;
    any = true;
    std::optional<std::string> piece =
        n == 0 ? Decode2231(it->second) : PercentHexUnescape(it->second);
    if (piece) out += *piece;
  }
  if (!any) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------
// Multipart bodies

// Go's ReadForm limits for 32 MiB of memory.
constexpr std::int64_t kMaxMemory = std::int64_t{32} << 20;
constexpr std::int64_t kValueBudget = kMaxMemory + (std::int64_t{10} << 20);
constexpr int kMaxParts = 1000;
constexpr std::int64_t kMaxHeaderLines = 10000;
constexpr std::int64_t kEntryOverhead = 200;  // charged per form entry and header name
constexpr std::int64_t kHeaderBlockOverhead = 400;
constexpr std::int64_t kFileHeaderOverhead = 100;
// Delimiter and preamble lines are read through a buffer of this size, as Go does.
constexpr std::size_t kLineBuffer = 4096;

struct HeaderField {
  std::string name;  // canonical form ("Content-Disposition") when it has no blank
  std::string value;
};

struct Part {
  std::vector<HeaderField> header;
  std::string_view data;  // raw, still transfer-encoded

  // Matches the canonical spelling exactly; of repeated fields the first wins. The pointer holds
  // only while `header` is unchanged.
  const HeaderField* Find(std::string_view name) const {
    for (const HeaderField& f : header) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

// Bytes allowed in a header field name (an HTTP token).
bool IsFieldNameByte(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != kExtra.npos;
}

// HTAB, SP, visible ASCII and every byte outside ASCII.
bool IsFieldValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "content-disposition" -> "Content-Disposition".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // A name with a blank stays as sent and so matches no lookup: `Content-Disposition :` keeps its
  // trailing blank, and Find("Content-Disposition") passes it over.
  if (name.find(' ') != name.npos) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Decodes quoted-printable `in` as Go's mime/quotedprintable reads it (lenient about a
// lone "=", lowercase hex, bare line ends and bytes outside ASCII), appending to `out`
// when given. Gives the decoded size.
Result<std::int64_t> DecodeQuotedPrintable(std::string_view in, std::string* out) {
  // On failure `out` keeps what was decoded before the error. With a null `out` the same checks
  // run and only the size is counted.
  static const Failure kBad{"multipart: bad quoted-printable data"};
  std::int64_t size = 0;
  auto put = [&](char c) {
    ++size;
    if (out != nullptr) out->push_back(c);
  };
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::string_view rem = in.substr(pos);
    const std::size_t lf = rem.find('\n');
    const std::size_t len = lf == rem.npos ? rem.size() : lf + 1;
    if (len > kLineBuffer) return kBad;
    const std::string_view whole = rem.substr(0, len);
    pos += len;
    const bool at_end = lf == rem.npos;

    // Blanks at the end of a line are not data. The line end is cut with them and put back below,
    // unless a soft break removes it.
    std::string_view line = whole;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' ||
                             line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    std::string text;
    bool bad_soft_break = false;
    if (line.ends_with('=')) {
      // A trailing '=' is a soft break that joins this line to the next. It must touch the line
      // end: `ab=` before CRLF gives `ab`, but a blank in between is an error. At the end of the
      // input `ab=` passes and a lone `=` does not. `stripped` has to be taken before the '=' is
      // cut off, as it is found by the line's length.
      const std::string_view stripped = whole.substr(line.size());
      line.remove_suffix(1);
      bad_soft_break = !stripped.starts_with('\n') && !stripped.starts_with("\r\n") &&
                       !(stripped.empty() && !line.empty() && at_end);
      text = line;
    } else {
      text = line;
      if (whole.ends_with("\r\n")) {
        text += "\r\n";
      } else if (whole.ends_with('\n')) {
        text += '\n';
      }
    }

    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const auto u = static_cast<unsigned char>(c);
      if (c == '=') {
        if (i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
          put(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
          i += 2;
          continue;
        }
        if (i + 1 < text.size() && text[i + 1] != '\r' && text[i + 1] != '\n') {
          put('=');  // not an escape: a literal "="
          continue;
        }
        // Reached when nothing usable follows the '='. In `a==` the second '=' is cut as a soft
        // break, which leaves the first at the end of the text.
        return kBad;
      }
      if (c != '\t' && c != '\r' && c != '\n' && u < 0x80 && (u < ' ' || u > '~')) return kBad;
      put(c);
    }
    if (bad_soft_break) return kBad;
  }
  return size;
}

// What remains of the form budgets while parts are read.
struct Budget {
  // Names, field values and overheads come off this; the contents of files that fit `file_memory`
  // come off both.
  std::int64_t memory = kValueBudget;
  std::int64_t file_memory = kMaxMemory;
  // Bounds each header block as it is read; the fields of a file's header are then taken off for
  // the parts after it.
  std::int64_t header_lines = kMaxHeaderLines;
  int parts = kMaxParts;
};

// Walks the body with one cursor, `pos_`, that only moves forward. After a part it is left at the
// line end that leads the next delimiter, so the following Next call reads that line end first and
// the delimiter after it. The body must outlive the reader and its parts.
class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body),
        nl_("\r\n"),
        dash_boundary_("--" + std::string(boundary)),
        nl_dash_boundary_(nl_ + dash_boundary_) {}

  // The next part, or nothing at the closing delimiter.
  Result<std::optional<Part>> Next(const Budget& budget) {
    static const Failure kBad{"multipart: malformed body"};
    bool expect_new_part = false;
    for (;;) {
      auto line = ReadDelimitedLine();
      if (!line.ok()) return line.failure();
      // A last line without LF can only be the closing delimiter, since a delimiter that opens a
      // part needs its line end. An empty body also ends here, as malformed.
      const bool at_end = pos_ == body_.size() && !line->ends_with('\n');
      if (at_end) {
        if (IsFinalBoundary(*line)) return std::optional<Part>();
        return kBad;
      }
      if (IsDelimiterLine(*line)) {
        ++parts_read_;
        return ReadPart(budget);
      }
      if (IsFinalBoundary(*line)) return std::optional<Part>();
      if (expect_new_part) return kBad;
      if (parts_read_ == 0) continue;  // preamble
      // After a part, one line end may stand before the delimiter: the one FindPartEnd left
      // outside the data. `expect_new_part` makes a second one an error.
      if (*line != nl_) return kBad;
      expect_new_part = true;
    }
  }

 private:
  // One line through "\n" (or the rest of the body), read the way a bufio.Reader of 4 KiB
  // reads it: a longer line is an error.
  Result<std::string_view> ReadDelimitedLine() {
    const std::string_view rem = body_.substr(pos_);
    const std::size_t lf = rem.find('\n');
    const std::size_t len = lf == rem.npos ? rem.size() : lf + 1;
    if (len > kLineBuffer) return Failure{"multipart: line too long"};
    pos_ += len;
    return rem.substr(0, len);
  }

  static std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }

  // "--boundary", optional blanks, the line end. A first delimiter line ending in a bare
  // LF switches the reader to LF line ends.
  bool IsDelimiterLine(std::string_view line) {
    if (!line.starts_with(dash_boundary_)) return false;
    const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size()));
    if (parts_read_ == 0 && rest == "\n") {
      nl_ = "\n";
      nl_dash_boundary_ = nl_ + dash_boundary_;
    }
    return rest == nl_;
  }

  // "--boundary--", optional blanks, an optional line end.
  bool IsFinalBoundary(std::string_view line) const {
    if (!line.starts_with(dash_boundary_) || !line.substr(dash_boundary_.size()).starts_with("--")) {
      return false;
    }
    const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // Whether a delimiter found at `at` (its prefix `prefix_size` bytes long) really ends the
  // part: it must be followed by a blank, a line end, "--" or the end of the body.
  bool DelimiterEndsPart(std::size_t at, std::size_t prefix_size) const {
    const std::size_t after = at + prefix_size;
    if (after == body_.size()) return true;
    const char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    // One dash is not enough: with boundary `b`, `--b-x` is data and `--b--` ends the part.
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  }

  // Where the data of the part starting at `start` ends.
  Result<std::size_t> FindPartEnd(std::size_t start) const {
    std::size_t from = start;
    // Empty data may have its delimiter straight after the header's blank line, with no further
    // line end for the search below to find, so this place is tried first. If the match is only a
    // longer line such as `--bc`, it is data and the search goes on behind it.
    if (body_.substr(start).starts_with(dash_boundary_)) {
      if (DelimiterEndsPart(start, dash_boundary_.size())) return start;
      from = start + dash_boundary_.size();
    }
    for (;;) {
      const std::size_t i = body_.find(nl_dash_boundary_, from);
      if (i == body_.npos) return Failure{"multipart: unexpected end of body"};
      // The line end before the delimiter is not data: `x`, CRLF, `--b` gives one byte.
      if (DelimiterEndsPart(i, nl_dash_boundary_.size())) return i;
      from = i + nl_dash_boundary_.size();
    }
  }

  // One header line without its line end; a last line may lack one. A negative `limit`
  // (budget already spent) bounds nothing: the next field then fails the budget instead.
  Result<std::string_view> ReadHeaderLine(std::int64_t limit) {
    if (pos_ == body_.size()) return Failure{"multipart: unexpected end of header"};
    const std::string_view rem = body_.substr(pos_);
    const std::size_t lf = rem.find('\n');
    std::string_view line = rem.substr(0, lf);
    pos_ += lf == rem.npos ? rem.size() : lf + 1;
    if (lf != rem.npos && line.ends_with('\r')) line.remove_suffix(1);
    if (limit >= 0 && static_cast<std::int64_t>(line.size()) > limit) {
      return Failure{"multipart: header too large"};
    }
    return line;
  }

  bool AtBlank() const { return pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t'); }

  // A MIME header block up to its blank line, folded lines joined by one blank.
  Result<std::vector<HeaderField>> ReadHeader(std::int64_t memory, std::int64_t lines) {
    static const Failure kBad{"multipart: malformed part header"};
    static const Failure kTooLarge{"multipart: part header too large"};
    std::vector<HeaderField> fields;
    // `memory` and `lines` are copies, so nothing here lowers the caller's Budget;
    // DecodeMultipartFields makes the lasting charges.
    memory -= kHeaderBlockOverhead;
    if (AtBlank()) return kBad;
    for (;;) {
      auto first = ReadHeaderLine(memory);
      if (!first.ok()) return first.failure();
      if (first->empty()) return fields;
      // The colon must stand on the field's first line; one that appears only after folding does
      // not count.
      if (first->find(':') == first->npos) return kBad;
      std::string line(TrimBlanks(*first));
      // A line that starts with a blank continues the field even when it holds nothing else, so
      // only a wholly empty line ends the block.
      while (AtBlank()) {
        while (AtBlank()) ++pos_;
        line += ' ';
        auto more = ReadHeaderLine(memory);
        if (!more.ok()) break;
        line += TrimBlanks(*more);
      }

      const std::size_t colon = line.find(':');
      const std::string_view name = std::string_view(line).substr(0, colon);
      const std::string_view raw_value = std::string_view(line).substr(colon + 1);
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(),
                       [](char c) { return IsFieldNameByte(c) || c == ' '; }) ||
          !std::all_of(raw_value.begin(), raw_value.end(), IsFieldValueByte)) {
        return kBad;
      }
      // Counts joined fields: a folded one costs one, however many lines it spans.
      if (--lines < 0) return kTooLarge;

      HeaderField field{CanonicalName(name), std::string(SkipBlanks(raw_value))};
      // A repeated name is charged for its value alone, as in HeaderSize. Content-Disposition has
      // 19 bytes, so it costs 219 plus its value the first time.
      const bool new_name = std::none_of(fields.begin(), fields.end(),
                                         [&](const HeaderField& f) { return f.name == field.name; });
      if (new_name) memory -= static_cast<std::int64_t>(field.name.size()) + kEntryOverhead;
      memory -= static_cast<std::int64_t>(field.value.size());
      if (memory < 0) return kTooLarge;
      fields.push_back(std::move(field));
    }
  }

  Result<std::optional<Part>> ReadPart(const Budget& budget) {
    auto header = ReadHeader(budget.memory, budget.header_lines);
    if (!header.ok()) return header.failure();
    // Reading the header has left `pos_` at the first data byte, where this search must start.
    auto end = FindPartEnd(pos_);
    if (!end.ok()) return end.failure();
    Part part{std::move(*header), body_.substr(pos_, *end - pos_)};
    pos_ = *end;
    return std::optional<Part>(std::move(part));
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  std::string nl_;
  std::string dash_boundary_;
  // Declared after `nl_` and `dash_boundary_` because the constructor builds it from them and
  // members are initialized in declaration order. It must be rebuilt whenever `nl_` changes.
  std::string nl_dash_boundary_;
  int parts_read_ = 0;
};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Size charged for a part's header as held in memory.
std::int64_t HeaderSize(const std::vector<HeaderField>& header) {
  // Uses the same charges as ReadHeader: a header with just a Content-Disposition of 30 bytes
  // gives 400 + 219 + 30 = 649.
  std::int64_t size = kHeaderBlockOverhead;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool first = std::none_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const HeaderField& f) { return f.name == header[i].name; });
    if (first) size += static_cast<std::int64_t>(header[i].name.size()) + kEntryOverhead;
    size += static_cast<std::int64_t>(header[i].value.size());
  }
  return size;
}

}  // namespace

MediaType ParseMediaType(std::string_view value) {
  // Starts out empty and invalid, so an early return reports failure by itself.
  MediaType out;
  const std::string_view base = value.substr(0, value.find(';'));
  std::string type = AsciiLowered(TrimSpace(base));
  if (!ValidTypeText(type)) return out;

  std::map<std::string, std::string> params;
  std::map<std::string, Pieces> continued;  // RFC 2231 pieces by parameter name
  std::string_view rest = value.substr(base.size());
  for (;;) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::optional<MediaParam> p = ConsumeMediaParam(rest);
    if (!p) {
      if (TrimSpace(rest) == ";") break;  // a trailing ";" is harmless
      // One malformed parameter voids those read before it too, but the type is kept.
      out.type = std::move(type);
      return out;
    }
    const std::size_t star = p->name.find('*');
    // Names with a star are grouped by what stands before it: `filename*0` and `filename*1` both
    // go under `filename`. Repeats are checked by full name, so these two do not clash.
    auto& into = star == std::string::npos ? params : continued[p->name.substr(0, star)];
    if (auto it = into.find(p->name); it != into.end() && it->second != p->value) {
      return out;  // a repeated name with another value voids the whole value
    }
    into[p->name] = std::move(p->value);
    rest = p->rest;
  }
  for (const auto& [name, pieces] : continued) {
    // Done after the loop because pieces may come in any order. A joined value replaces a plain
    // one: `filename=a; filename*=utf-8''b` gives `b`. If nothing could be joined, the plain value
    // stays.
    if (std::optional<std::string> joined = JoinPieces(name, pieces)) params[name] = *joined;
  }
  out.type = std::move(type);
  out.params = std::move(params);
  out.params_valid = true;
  return out;
}

Result<ParamMap> DecodeMultipartFields(std::string_view body, std::string_view boundary,
                                       ParamTexts& texts) {
  static const Failure kTooLarge{"multipart: message too large"};
  if (boundary.empty()) return Failure{"multipart: boundary is empty"};
  Reader reader(body, boundary);
  Budget budget;
  ParamMap fields;
  for (;;) {
    auto next = reader.Next(budget);
    if (!next.ok()) return next.failure();
    if (!next->has_value()) return fields;
    Part& part = **next;
    // Parts skipped below count too: the 1000th brings this to 0, the 1001st to -1, which fails.
    if (--budget.parts < 0) return kTooLarge;

    std::string name, filename;
    if (const HeaderField* cd = part.Find("Content-Disposition")) {
      MediaType disposition = ParseMediaType(cd->value);
      if (disposition.params_valid) {
        if (disposition.type == "form-data") name = disposition.params["name"];
        filename = disposition.params["filename"];
      }
    }
    // A missing disposition, another type than form-data, bad parameters and a missing or empty
    // name all end here. The part is dropped without decoding its data or charging memory.
    if (name.empty()) continue;

    const HeaderField* cte = part.Find("Content-Transfer-Encoding");
    const bool quoted_printable = cte != nullptr && EqualIgnoringCase(cte->value, "quoted-printable");
    if (quoted_printable) {
      // Removed so that a file's charges below leave it out. The erase may move or destroy fields,
      // so `cte` must not be used after it.
      std::erase_if(part.header,
                    [](const HeaderField& f) { return f.name == "Content-Transfer-Encoding"; });
    }

    budget.memory -= static_cast<std::int64_t>(name.size()) + kEntryOverhead;
    if (budget.memory < 0) return kTooLarge;
    // An empty filename counts as none, so such a part is a field.
    if (filename.empty()) {
      // Sized before copying, so no value beyond the budget is ever held.
      std::int64_t size = static_cast<std::int64_t>(part.data.size());
      if (quoted_printable) {
        auto decoded = DecodeQuotedPrintable(part.data, nullptr);
        if (!decoded.ok()) return decoded.failure();
        size = *decoded;
      }
      budget.memory -= size;
      if (budget.memory < 0) return kTooLarge;
      std::string_view value = part.data;
      if (quoted_printable) {
        // The sizing pass accepted these same bytes, so this one cannot fail and its result is
        // dropped.
        std::string& decoded = texts.emplace_front();
        (void)DecodeQuotedPrintable(part.data, &decoded);
        value = decoded;
      }
      // The map holds views of `body` and `texts`, so both must outlive it. A repeated name adds a
      // value under the same key, but is charged again.
      fields[texts.emplace_front(std::move(name))].push_back(value);
      continue;
    }

    // A file: not a parameter, but charged as Go charges one, and its data must decode.
    std::int64_t size = static_cast<std::int64_t>(part.data.size());
    if (quoted_printable) {
      auto decoded = DecodeQuotedPrintable(part.data, nullptr);
      if (!decoded.ok()) return decoded.failure();
      size = *decoded;
    }
    budget.memory -= HeaderSize(part.header) + kEntryOverhead + kFileHeaderOverhead;
    if (budget.memory < 0) return kTooLarge;
    budget.header_lines -= static_cast<std::int64_t>(part.header.size());
    // A file larger than what is left of `file_memory` is not charged for its contents: after one
    // of 20 MiB, 12 MiB are left and one of 15 MiB costs only its overheads. `memory` may drop
    // below zero here: 20 MiB of values and a 30 MiB file take it from 42 to about -8 MiB. That
    // fails only at the next header field, so a body that ends here still passes.
    if (size <= budget.file_memory) {
      budget.file_memory -= size;
      budget.memory -= size;
    }
  }
}

}  // namespace scopegate::http
