// Dialect: which generation of the query language the parser reads. Classic is the
// gateway's own language and the default everywhere; Extended is the PromQL of Prometheus
// 2.42 (the "@" modifier, negative offsets, compound durations and "ms", "atan2", the
// "group" aggregation, keywords as metric names and the larger function table), enabled
// per process by the "extended-promql" feature.
#ifndef SCOPEGATE_EXPR_DIALECT_H_
#define SCOPEGATE_EXPR_DIALECT_H_

#include <cstdint>

namespace scopegate::expr {

enum class Dialect : uint8_t { Classic, Extended };

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_DIALECT_H_
