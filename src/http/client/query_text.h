// QueryText: the query of a client request's URL given apart from the URL, for a query too
// large to hold a second time as text (a forwarded query of many megabytes, escaped, takes
// up to three times its source): the client reads it in pieces as it writes the request,
// after the URL's path and a "?".
//
// Thread safety: a QueryText may be read by any number of readers at once; each Reader is
// used by one coroutine at a time.
#ifndef SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_
#define SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_

#include <cstddef>
#include <memory>
#include <string>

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
};

// The whole text of `q`, as failure texts and redirects need it.
std::string WholeText(const QueryText& q);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_CLIENT_QUERY_TEXT_H_
