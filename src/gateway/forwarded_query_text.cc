#include "src/gateway/forwarded_query_text.h"

#include <algorithm>
#include <cstring>

#include "expr/print.h"
#include "src/gateway/forwarded_params.h"
#include "src/http/request_params.h"

namespace scopegate {

namespace {

// The end of the run of bytes from `at` that holds no placeholder byte.
std::size_t RunEnd(std::string_view text, std::size_t at) {
  return std::min(text.find(expr::kPlaceholderByte, at), text.size());
}

// Writes "key=value" for each pair, "&" between them, escaping keys and values, and the
// escaped placeholder for each placeholder byte of the scoped query.
class PairsReader final : public http::QueryText::Reader {
 public:
  // The value that begins at `scoped` is the scoped query; none is when it is null.
  PairsReader(const ForwardedQueryText::Pairs& pairs, const char* scoped,
              std::string_view escaped_placeholder)
      : pairs_(pairs), scoped_(scoped), escaped_placeholder_(escaped_placeholder) {}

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
          if (scoped_ != nullptr && pairs_[pair_].second.data() == scoped_
                  ? !EscapeScoped(pairs_[pair_].second, out, size, &n)
                  : !Escape(pairs_[pair_].second, out, size, &n)) {
            return n;
          }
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

  // Escape for the scoped query: its runs between placeholder bytes escaped, each placeholder
  // byte as the escaped placeholder, which may be split between reads.
  bool EscapeScoped(std::string_view text, char* out, std::size_t size, std::size_t* n) {
    while (at_ < text.size()) {
      if (text[at_] == expr::kPlaceholderByte) {
        const std::size_t k = std::min(size - *n, escaped_placeholder_.size() - placeholder_at_);
        std::memcpy(out + *n, escaped_placeholder_.data() + placeholder_at_, k);
        *n += k;
        placeholder_at_ += k;
        if (placeholder_at_ < escaped_placeholder_.size()) return false;
        placeholder_at_ = 0;
        ++at_;
        continue;
      }
      const std::size_t end = RunEnd(text, at_);
      const auto [used, written] =
          http::EscapeQueryPrefix(text.substr(at_, end - at_), out + *n, size - *n);
      at_ += used;
      *n += written;
      if (at_ < end) return false;
    }
    at_ = 0;
    return true;
  }

  const ForwardedQueryText::Pairs& pairs_;
  const char* const scoped_;
  const std::string_view escaped_placeholder_;
  std::size_t pair_ = 0;
  Part part_ = Part::kSeparator;
  std::size_t at_ = 0;           // bytes of the current key or value already written
  std::size_t placeholder_at_ = 0;  // bytes of the current placeholder already written
};

}  // namespace

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::New(Pairs pairs,
                                                                  std::vector<std::string> owned) {
  return std::shared_ptr<const ForwardedQueryText>(
      new ForwardedQueryText(std::move(pairs), std::move(owned)));
}

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::Forwarded(
    const http::ParamMap& url_params, std::string scoped_query, std::string_view matcher_text) {
  return Build(url_params, {}, std::move(scoped_query), matcher_text);
}

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::Build(
    const http::ParamMap& url_params, http::ParamTexts kept, std::string scoped_query,
    std::string_view matcher_text) {
  std::vector<std::string> owned;
  owned.push_back(std::move(scoped_query));
  std::shared_ptr<ForwardedQueryText> text(new ForwardedQueryText({}, std::move(owned)));
  text->kept_ = std::move(kept);  // its nodes, which `url_params` may view, stay in place
  text->pairs_ = ForwardedPairs(url_params, text->owned_.front());
  http::AppendQueryEscaped(matcher_text, text->escaped_placeholder_);
  return text;
}

ForwardedQueryText::Kept::Kept(const http::ParamMap& url_params) {
  for (const auto& [key, values] : url_params) {
    // The query's own text is replaced by the scoped one (ForwardedPairs), and may be most
    // of the request: it is not copied. What else is dropped, ForwardedPairs drops.
    if (key == "query") continue;
    const std::string_view kept_key = texts_.emplace_front(key);
    auto& list = params_[kept_key];
    for (std::string_view value : values) list.push_back(texts_.emplace_front(value));
  }
}

std::shared_ptr<const ForwardedQueryText> ForwardedQueryText::Forwarded(
    Kept kept, std::string scoped_query, std::string_view matcher_text) {
  return Build(kept.params_, std::move(kept.texts_), std::move(scoped_query), matcher_text);
}

Result<std::shared_ptr<const ForwardedQueryText>> ForwardedQueryText::Scoped(
    const ExpressionAdjuster& adjuster, http::RequestParams& params) {
  Kept kept;
  auto scoped = adjuster.AdjustWithPlaceholder(params.First("query"), [&] {
    kept = Kept(params.All());
    params.Release();
  });
  if (!scoped.ok()) return scoped.failure();
  return Forwarded(std::move(kept), std::move(scoped->text), scoped->matcher_text);
}

std::string ForwardedQueryText::Text() const {
  // Sized once, then written by a reader in one piece.
  std::size_t size = pairs_.empty() ? 0 : pairs_.size() - 1;  // the "&"s
  for (const auto& [key, value] : pairs_) {
    size += http::QueryEscapedSize(key) + 1 + http::QueryEscapedSize(value);
    if (scoped() != nullptr && value.data() == scoped()) {
      // Each placeholder byte, counted as its three-byte escape, stands for the matcher.
      const auto bytes = static_cast<std::size_t>(
          std::count(value.begin(), value.end(), expr::kPlaceholderByte));
      size = size - 3 * bytes + bytes * escaped_placeholder_.size();
    }
  }
  std::string text(size, '\0');
  text.resize(PairsReader(pairs_, scoped(), escaped_placeholder_).Read(text.data(), size));
  return text;
}

std::unique_ptr<http::QueryText::Reader> ForwardedQueryText::NewReader() const {
  return std::make_unique<PairsReader>(pairs_, scoped(), escaped_placeholder_);
}

}  // namespace scopegate
