#include "src/http/client/query_text.h"

namespace scopegate::http {

std::string WholeText(const QueryText& q) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string text;
  auto reader = q.NewReader();
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kPiece);
    const std::size_t n = reader->Read(text.data() + at, kPiece);
    text.resize(at + n);
    if (n == 0) return text;
  }
}

}  // namespace scopegate::http
