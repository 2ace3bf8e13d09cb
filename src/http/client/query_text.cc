/*
 * Serves a query held in memory piece by piece and gathers any query into one string; a HeldReader
 * only views the text its HeldQueryText owns, so that object must outlive it.
 */
#include "src/http/client/query_text.h"

#include <algorithm>
#include <cstring>

namespace scopegate::http {

namespace {

class HeldReader final : public QueryText::Reader {
 public:
  explicit HeldReader(std::string_view text) : rest_(text) {}

  std::size_t Read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::unique_ptr<QueryText::Reader> HeldQueryText::NewReader() const {
  return std::make_unique<HeldReader>(text_);
}

std::string WholeText(const QueryText& q) {
  if (auto held = q.Held()) return std::string(*held);
  constexpr std::size_t kPiece = 64 * 1024;
  std::string text;
  auto reader = q.NewReader();
  for (;;) {
    const std::size_t at = text.size();
    // Grows by a full piece before each read, then is cut to what arrived: 70000 bytes can come as
    // 65536, 4464 and a final 0.
    text.resize(at + kPiece);
    const std::size_t n = reader->Read(text.data() + at, kPiece);
    text.resize(at + n);
    if (n == 0) return text;
  }
}

}  // namespace scopegate::http
