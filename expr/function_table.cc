/*
 * Holds the signatures of the query language's functions in one constant table and finds an entry
 * by name. Each entry views its argument types in a constant array declared above the table, so
 * entries share those arrays and nothing is allocated. A compile-time check keeps the table in
 * name order, which the binary search of the lookup depends on. The lookup then hides
 * extended-only entries from the classic dialect, while the full listing hands out both kinds.
 */
#include "expr/function_table.h"

#include <algorithm>
#include <array>

namespace scopegate::expr {
namespace {

using T = ExprType;
// The spans in kFunctions point into these arrays without owning them, so the arrays need static
// storage. The order of the types is the order of the arguments in a call.
constexpr T kVec[] = {T::InstantVector};
constexpr T kRange[] = {T::RangeVector};
constexpr T kVecScalar[] = {T::InstantVector, T::Scalar};
constexpr T kScalarVec[] = {T::Scalar, T::InstantVector};
constexpr T kRangeScalar[] = {T::RangeVector, T::Scalar};
constexpr T kScalarRange[] = {T::Scalar, T::RangeVector};
constexpr T kHoltWinters[] = {T::RangeVector, T::Scalar, T::Scalar};
constexpr T kLabelReplace[] = {T::InstantVector, T::String, T::String, T::String, T::String};
// Used with variadic -1, so the last type is the one that may be absent or repeat: four types here
// mean at least three arguments, a vector and two strings, followed by zero or more strings.
constexpr T kLabelJoin[] = {T::InstantVector, T::String, T::String, T::String};
constexpr T kScalar[] = {T::Scalar};
constexpr T kClamp[] = {T::InstantVector, T::Scalar, T::Scalar};
constexpr T kHistogramFraction[] = {T::Scalar, T::Scalar, T::InstantVector};
constexpr bool kExt = true;

// Sorted by name for binary search. The entries marked kExt belong to the extended
// dialect only.
constexpr std::array<FunctionSpec, 70> kFunctions = {{
    {"abs", kVec, 0, T::InstantVector},
    {"absent", kVec, 0, T::InstantVector},
    {"absent_over_time", kRange, 0, T::InstantVector, kExt},
    {"acos", kVec, 0, T::InstantVector, kExt},
    {"acosh", kVec, 0, T::InstantVector, kExt},
    {"asin", kVec, 0, T::InstantVector, kExt},
    {"asinh", kVec, 0, T::InstantVector, kExt},
    {"atan", kVec, 0, T::InstantVector, kExt},
    {"atanh", kVec, 0, T::InstantVector, kExt},
    {"avg_over_time", kRange, 0, T::InstantVector},
    {"ceil", kVec, 0, T::InstantVector},
    {"changes", kRange, 0, T::InstantVector},
    {"clamp", kClamp, 0, T::InstantVector, kExt},
    {"clamp_max", kVecScalar, 0, T::InstantVector},
    {"clamp_min", kVecScalar, 0, T::InstantVector},
    {"cos", kVec, 0, T::InstantVector, kExt},
    {"cosh", kVec, 0, T::InstantVector, kExt},
    {"count_over_time", kRange, 0, T::InstantVector},
    {"day_of_month", kVec, 1, T::InstantVector},
    {"day_of_week", kVec, 1, T::InstantVector},
    {"day_of_year", kVec, 1, T::InstantVector, kExt},
    {"days_in_month", kVec, 1, T::InstantVector},
    {"deg", kVec, 0, T::InstantVector, kExt},
    {"delta", kRange, 0, T::InstantVector},
    {"deriv", kRange, 0, T::InstantVector},
    {"exp", kVec, 0, T::InstantVector},
    {"floor", kVec, 0, T::InstantVector},
    {"histogram_count", kVec, 0, T::InstantVector, kExt},
    {"histogram_fraction", kHistogramFraction, 0, T::InstantVector, kExt},
    {"histogram_quantile", kScalarVec, 0, T::InstantVector},
    {"histogram_sum", kVec, 0, T::InstantVector, kExt},
    {"holt_winters", kHoltWinters, 0, T::InstantVector},
    {"hour", kVec, 1, T::InstantVector},
    {"idelta", kRange, 0, T::InstantVector},
    {"increase", kRange, 0, T::InstantVector},
    {"irate", kRange, 0, T::InstantVector},
    {"label_join", kLabelJoin, -1, T::InstantVector},
    {"label_replace", kLabelReplace, 0, T::InstantVector},
    {"last_over_time", kRange, 0, T::InstantVector, kExt},
    {"ln", kVec, 0, T::InstantVector},
    {"log10", kVec, 0, T::InstantVector},
    {"log2", kVec, 0, T::InstantVector},
    {"max_over_time", kRange, 0, T::InstantVector},
    {"min_over_time", kRange, 0, T::InstantVector},
    {"minute", kVec, 1, T::InstantVector},
    {"month", kVec, 1, T::InstantVector},
    {"pi", {}, 0, T::Scalar, kExt},
    {"predict_linear", kRangeScalar, 0, T::InstantVector},
    {"present_over_time", kRange, 0, T::InstantVector, kExt},
    {"quantile_over_time", kScalarRange, 0, T::InstantVector},
    {"rad", kVec, 0, T::InstantVector, kExt},
    {"rate", kRange, 0, T::InstantVector},
    {"resets", kRange, 0, T::InstantVector},
    {"round", kVecScalar, 1, T::InstantVector},
    {"scalar", kVec, 0, T::Scalar},
    {"sgn", kVec, 0, T::InstantVector, kExt},
    {"sin", kVec, 0, T::InstantVector, kExt},
    {"sinh", kVec, 0, T::InstantVector, kExt},
    {"sort", kVec, 0, T::InstantVector},
    {"sort_desc", kVec, 0, T::InstantVector},
    {"sqrt", kVec, 0, T::InstantVector},
    {"stddev_over_time", kRange, 0, T::InstantVector},
    {"stdvar_over_time", kRange, 0, T::InstantVector},
    {"sum_over_time", kRange, 0, T::InstantVector},
    {"tan", kVec, 0, T::InstantVector, kExt},
    {"tanh", kVec, 0, T::InstantVector, kExt},
    {"time", {}, 0, T::Scalar},
    {"timestamp", kVec, 0, T::InstantVector},
    {"vector", kScalar, 0, T::InstantVector},
    {"year", kVec, 1, T::InstantVector},
}};

// The comparison is strict, so a repeated name fails too. So does an array size larger than the
// number of entries: the spare elements have empty names, which do not sort after "year".
constexpr bool SortedByName() {
  for (size_t i = 1; i < kFunctions.size(); ++i) {
    if (!(kFunctions[i - 1].name < kFunctions[i].name)) return false;
  }
  return true;
}
static_assert(SortedByName(), "the function table must stay sorted for LookupFunction");

}  // namespace

const FunctionSpec* LookupFunction(std::string_view name, Dialect dialect) {
  auto it = std::lower_bound(kFunctions.begin(), kFunctions.end(), name,
                             [](const FunctionSpec& f, std::string_view n) { return f.name < n; });
  // lower_bound gives the first entry not less than the name, which may be the end or merely a
  // neighbour: "foo" lands on "histogram_count". The end test comes first because the end must not
  // be dereferenced.
  if (it == kFunctions.end() || it->name != name) return nullptr;
  // To a classic caller an extended-only function looks the same as an unknown one, so "clamp"
  // gives nullptr there although the table holds it.
  if (it->extendedOnly && dialect != Dialect::Extended) return nullptr;
  return &*it;
}

std::span<const FunctionSpec> AllFunctions() { return kFunctions; }

}  // namespace scopegate::expr
