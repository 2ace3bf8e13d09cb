// QueryText: the query of a client request's URL given apart from the URL, written after the
// URL's path and a "?". A query too large to hold a second time as text (a forwarded query of
// many megabytes, escaped, takes up to three times its source) is read in pieces as the client
// writes the request. A small one is held whole (HeldQueryText) and goes out with the request
// line in one write; giving it apart spares a parse of the whole URL for each request.
//
// Thread safety: a QueryText may be read by any number of readers at once; each Reader is
// used by one coroutine at a time.
#ifndef SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_
#define SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scopegate::http {

class QueryText {
 public:
  // Reads the text once, from its start.
  class Reader {
   public:
    virtual ~Reader() = default;
    // Copies the next bytes of the text into `out`, at most `size` of them. Requires
    // `size` >= 3. Gives how many, 0 only once the text has ended.
    virtual std::size_t Read(char* out, std::size_t size) = 0;
  };

  virtual ~QueryText() = default;
  virtual std::unique_ptr<Reader> NewReader() const = 0;
  // The whole text when it is held as one; nothing when it is to be read in pieces.
  virtual std::optional<std::string_view> Held() const { return std::nullopt; }
};

// A query held whole, already in the form it is sent in.
class HeldQueryText final : public QueryText {
 public:
  explicit HeldQueryText(std::string text) : text_(std::move(text)) {}

  std::unique_ptr<Reader> NewReader() const override;
  std::optional<std::string_view> Held() const override { return text_; }

 private:
  const std::string text_;
};

// The whole text of `q`, as failure texts and redirects need it.
std::string WholeText(const QueryText& q);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_
