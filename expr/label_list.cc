/*
 * Searches a label list for a name, comparing names one by one.
 */
#include "expr/label_list.h"

#include <algorithm>

namespace scopegate::expr {

bool LabelList::contains(std::string_view name) const {
  return std::find(begin(), end(), name) != end();
}

}  // namespace scopegate::expr
