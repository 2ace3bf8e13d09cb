// ExprType: the type of a query expression's value. The parser's type rules are stated
// in these four types.
#ifndef SCOPEGATE_EXPR_EXPR_TYPE_H_
#define SCOPEGATE_EXPR_EXPR_TYPE_H_

#include <cstdint>

namespace scopegate::expr {

enum class ExprType : uint8_t { Scalar, InstantVector, RangeVector, String };

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_EXPR_TYPE_H_
