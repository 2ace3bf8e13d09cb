// Result<T>: a value or a Failure, the way every fallible step of Scopegate reports an
// outcome. Failures are values; no exception crosses a stage.
//
// Thread safety: a Result is a plain value; distinct objects may be used from distinct
// threads, one object needs external synchronisation like any standard container.
#ifndef SCOPEGATE_COMMON_RESULT_H_
#define SCOPEGATE_COMMON_RESULT_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace scopegate {

// A failure with the text that log records and start-up messages show.
struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Requires !ok().
  const Failure& failure() const { assert(!ok()); return std::get<1>(v_); }
  const std::string& error() const { return failure().message; }

 private:
  std::variant<T, Failure> v_;
};

// The outcome of a step that yields nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

}  // namespace scopegate

#endif  // SCOPEGATE_COMMON_RESULT_H_
