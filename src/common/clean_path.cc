#include "src/common/clean_path.h"

#include <vector>

namespace scopegate {

namespace {

// True when CleanPath would give `path` back unchanged: not empty, and no empty, "." or ".."
// segment after the root.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  std::size_t i = !path.empty() && path.front() == '/' ? 1 : 0;
  if (i == path.size()) return false;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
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
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace scopegate
