// Target: the request target of an HTTP request line, split into the decoded path that
// routing uses and the query string exactly as received.
//
// Accepted forms: origin form ("/p?q"), the asterisk form ("*") and the absolute form
// ("http://host/p?q", whose scheme and authority are checked and then dropped). A fragment
// mark ("#") has no meaning in a request target and stays part of the path or query.
//
// Thread safety: a plain value; ParseTarget is a pure function.
#ifndef SCOPEGATE_HTTP_TARGET_H_
#define SCOPEGATE_HTTP_TARGET_H_

#include <string>
#include <string_view>

#include "src/common/result.h"

namespace scopegate::http {

struct Target {
  std::string path;        // percent-decoded; "*" for the asterisk form
  std::string raw_query;   // as received, without the "?"
  bool has_query = false;  // the target held a "?", even with nothing after it
  bool asterisk = false;   // the target was exactly "*"
};

// Splits and decodes `request_target`. Fails, and the server answers 400, when the target
// holds a control byte, has a malformed "%" escape in its path, is neither "*" nor starts
// with "/" nor carries a scheme, or has an absolute-form authority with a bad port or host.
Result<Target> ParseTarget(std::string_view request_target);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_TARGET_H_
