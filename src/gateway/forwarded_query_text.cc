#include "src/gateway/forwarded_query_text.h"

#include "src/http/request_params.h"

namespace scopegate {

namespace {

// Writes "key=value" for each pair, "&" between them, escaping keys and values.
class PairsReader final : public http::QueryText::Reader {
 public:
  explicit PairsReader(const ForwardedQueryText::Pairs& pairs) : pairs_(pairs) {}

  std::size_t Read(char* out, std::size_t size) override {
    std::size_t n = 0;
    while (pair_ < pairs_.size() && n < size) {
      switch (part_) {
        case Part::kSeparator:
          if (pair_ > 0) out[n++] = '&';
          part_ = Part::kKey;
          break;
        case Part::kKey:
          if (!Escape(pairs_[pair_].first, out, size, &n)) return n;
          part_ = Part::kEquals;
          break;
        case Part::kEquals:
          out[n++] = '=';
          part_ = Part::kValue;
          break;
        case Part::kValue:
          if (!Escape(pairs_[pair_].second, out, size, &n)) return n;
          part_ = Part::kSeparator;
          ++pair_;
          break;
      }
    }
    return n;
  }

 private:
  enum class Part { kSeparator, kKey, kEquals, kValue };

  // Escapes what is left of `text` into out[*n, size); gives whether all of it was.
  bool Escape(std::string_view text, char* out, std::size_t size, std::size_t* n) {
    const auto [used, written] = http::EscapeQueryPrefix(text.substr(at_), out + *n, size - *n);
    at_ += used;
    *n += written;
    if (at_ < text.size()) return false;
    at_ = 0;
    return true;
  }

  const ForwardedQueryText::Pairs& pairs_;
  std::size_t pair_ = 0;
  Part part_ = Part::kSeparator;
  std::size_t at_ = 0;  // bytes of the current key or value already written
};

}  // namespace

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::New(Pairs pairs,
                                                                  std::vector<std::string> owned) {
  return std::shared_ptr<const ForwardedQueryText>(
      new ForwardedQueryText(std::move(pairs), std::move(owned)));
}

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::Forwarded(
    const http::ParamMap& url_params, std::string scoped_query) {
  std::vector<std::string> owned;
  owned.push_back(std::move(scoped_query));
  std::shared_ptr<ForwardedQueryText> text(new ForwardedQueryText({}, std::move(owned)));
  text->pairs_ = http::ForwardedPairs(url_params, text->owned_.front());
  return text;
}

std::string ForwardedQueryText::Text() const {
  std::size_t size = 0;
  for (const auto& [key, value] : pairs_) size += http::QueryEscapedSize(key) + http::QueryEscapedSize(value) + 2;
  std::string text;
  text.reserve(size);
  for (const auto& [key, value] : pairs_) {
    if (!text.empty()) text.push_back('&');
    http::AppendQueryEscaped(key, text);
    text.push_back('=');
    http::AppendQueryEscaped(value, text);
  }
  return text;
}

std::unique_ptr<http::QueryText::Reader> ForwardedQueryText::NewReader() const {
  return std::make_unique<PairsReader>(pairs_);
}

}  // namespace scopegate
