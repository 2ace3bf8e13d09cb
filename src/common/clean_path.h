// CleanPath: the shortest path equivalent to a slash-separated path, by purely lexical
// processing (runs of "/" become one, "." segments go, ".." removes the segment before it
// but never climbs above the root). A rooted input stays rooted; an empty result is "/"
// for a rooted path and "." otherwise. This is Go's path.Clean.
//
// Thread safety: a pure function.
#ifndef SCOPEGATE_COMMON_CLEAN_PATH_H_
#define SCOPEGATE_COMMON_CLEAN_PATH_H_

#include <string>
#include <string_view>

namespace scopegate {

std::string CleanPath(std::string_view path);

}  // namespace scopegate

#endif  // SCOPEGATE_COMMON_CLEAN_PATH_H_
