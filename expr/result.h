// Result<T>: a value or the text of a failure. The expression library reports every
// fallible step this way; it depends on nothing else in the project, so it carries its own.
//
// Thread safety: a plain value; distinct objects may be used from distinct threads.
#ifndef SCOPEGATE_EXPR_RESULT_H_
#define SCOPEGATE_EXPR_RESULT_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace scopegate::expr {

// The failure half of a Result: a human-readable reason.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

  // Requires !ok().
  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_RESULT_H_
