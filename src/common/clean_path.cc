#include "src/common/clean_path.h"

#include <vector>

namespace scopegate {

namespace {

// Calls `each` on every "/"-separated segment of `path`, empty ones included, in order, until
// it gives false; gives whether it never did.
template <class Each>
bool ForEachSegment(std::string_view path, Each each) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!each(path.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

// True when CleanPath would give `path` back unchanged: not empty, and no empty, "." or ".."
// segment after the root.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  const std::string_view below_root = path.substr(!path.empty() && path.front() == '/' ? 1 : 0);
  if (below_root.empty()) return false;
  return ForEachSegment(below_root, [](std::string_view seg) {
    return !seg.empty() && seg != "." && seg != "..";
  });
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  ForEachSegment(path, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);  // a relative path keeps the ".." it cannot resolve
      }
    } else {
      segments.push_back(seg);
    }
    return true;
  });
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace scopegate
