// JsonFilter: a JSON answer of Prometheus read with Boost.JSON's event parser and written out
// again, as it is read, without the parts that a caller may not see. It holds the element
// being decided and a bounded output buffer, never the whole answer: the answer may come
// from a file, and the output moves to a temporary file beyond a threshold.
//
// A Shape describes the expected document: at each place, the kind of value (object, array,
// string, any) and what the value does there:
//   - kItem (an array element): written only once something inside it marks it, else left
//     out with its separator. Marking an item marks every item around it, writes out what
//     it held so far and lets the rest of it stream through.
//   - kProjectLabel (a string): equal to the project, it marks the innermost item.
//   - kKeyedMember (an object member): written or left out whole by its key, as
//     Decisions::keepMember says.
//   - kCollect (a string): handed to Decisions::collect.
//   - kStatus (a string): must equal the shape's `status` text.
// An object's members that its shape names are followed into; a member it does not name has
// the shape `others`, and is left out when that is null. Inside a value of kind kAny
// everything is copied. null stands for an empty object or array anywhere but at the top.
//
// The answer is refused (a Failure, nothing of it kept) when its text is not exactly one JSON
// value, when a value is of another kind than its shape's, when one object names a member of
// its shape twice, or when a required member is missing.
//
// What is written reads as what was read: the members kept in their order, numbers in their
// own digits, strings with the same characters, escaped as Prometheus (Go) escapes them:
// \" \\ \n \r \t, \u00XX for other control bytes and for <, > and &, \u2028 and \u2029;
// no whitespace. An answer that Prometheus wrote is therefore copied byte for byte where it
// is kept.
//
// Thread safety: shapes are immutable; Filter touches only its arguments.
#ifndef SCOPEGATE_GATEWAY_JSON_FILTER_H_
#define SCOPEGATE_GATEWAY_JSON_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/http/body_file.h"

namespace scopegate::json_filter {

enum class Kind : std::uint8_t { kAny, kObject, kArray, kString };

enum class Effect : std::uint8_t { kNone, kItem, kProjectLabel, kKeyedMember, kCollect, kStatus };

struct Shape;

// A member of an object shape, found by its decoded key.
struct Member {
  std::string_view key;
  const Shape* shape;
  bool required = false;
};

struct Shape {
  Kind kind = Kind::kAny;
  Effect effect = Effect::kNone;
  std::span<const Member> members = {};  // kObject: the members followed into (at most 32)
  const Shape* others = nullptr;  // kObject: shape of any other member (null: left out);
                                  // kArray: shape of each element (required)
  std::string_view status = {};   // kStatus: the one text accepted
};

// Any value, copied as it is.
inline constexpr Shape kAnyValue{};

// What the caller decides.
struct Decisions {
  std::string_view project;  // the label value that marks an item (kProjectLabel)
  std::function<bool(std::string_view key)> keepMember;  // kKeyedMember, in document order
  std::function<void(std::string_view text)> collect;    // kCollect, in document order
  bool write = true;  // false: the kept part is not written out (for collecting)
};

// A body to read: in memory, or in `file` when that is set.
struct Source {
  std::string_view memory;
  const http::BodyFile* file = nullptr;
};

// Reads `source` as a document of `shape`, calls `decisions` as the shape says and gives the
// kept part, in memory up to `spill_above` bytes and in a temporary file beyond. Fails with
// the reason the answer was refused, or when the file cannot be read or written.
Result<http::SpillingBody> Filter(const Source& source, const Shape& shape,
                                  const Decisions& decisions, std::size_t spill_above);

// `text` as Go writes a JSON string (quotes included), appended to `out`. Requires `text` to
// be valid UTF-8 (bytes that are not pass unchanged).
void AppendString(std::string& out, std::string_view text);

}  // namespace scopegate::json_filter

#endif  // SCOPEGATE_GATEWAY_JSON_FILTER_H_
