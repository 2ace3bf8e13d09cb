// MatchingClause: how a binary operator between two instant vectors pairs the series of
// its operands ("on"/"ignoring" and "group_left"/"group_right").
#ifndef SCOPEGATE_EXPR_MATCHING_CLAUSE_H_
#define SCOPEGATE_EXPR_MATCHING_CLAUSE_H_

#include <cstdint>

#include "expr/label_list.h"

namespace scopegate::expr {

enum class Cardinality : uint8_t { OneToOne, ManyToOne, OneToMany, ManyToMany };

struct MatchingClause {
  // ManyToMany for "and", "or", "unless"; else ManyToOne after "group_left", OneToMany
  // after "group_right", OneToOne without a group modifier.
  Cardinality cardinality = Cardinality::OneToOne;
  LabelList labels;   // the "on"/"ignoring" list; empty when none was written
  bool on = false;    // true for "on"; false for "ignoring" or no clause
  LabelList include;  // the "group_left"/"group_right" list
};

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_MATCHING_CLAUSE_H_
