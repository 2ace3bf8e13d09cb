// TrimBlanks: a header field value without the optional blanks (spaces and tabs) around it,
// as HTTP reads and writes field values.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_COMMON_BLANKS_H_
#define SCOPEGATE_COMMON_BLANKS_H_

#include <string_view>

namespace scopegate {

inline std::string_view TrimBlanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace scopegate

#endif  // SCOPEGATE_COMMON_BLANKS_H_
