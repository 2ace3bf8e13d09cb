// Query-string and form-body parameters: decoding into, and encoding from, a map from key to
// the key's values in the order they came.
//
// Decoding follows the HTML form coding as browsers and Go's url.ParseQuery read it: pieces
// split at "&"; a piece holding ";" is dropped; an empty piece is skipped; key and value
// split at the first "=" (no "=" gives an empty value); "+" is a blank and "%XX" a byte; a
// piece with a malformed "%" escape is dropped.
//
// Encoding: keys in ascending byte order, one "key=value" pair per value joined by "&";
// letters, digits, "-", "_", "." and "~" stay, a blank becomes "+", every other byte
// becomes "%XX" with uppercase hex digits.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_HTTP_PARAMS_H_
#define SCOPEGATE_HTTP_PARAMS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scopegate::http {

// Keys in ascending byte order; each key's values in arrival order.
using ParamMap = std::map<std::string, std::vector<std::string>>;

// Decodes `text` and appends each value to its key's list in `into`.
void DecodeParams(std::string_view text, ParamMap& into);

// Encodes `m`; a key without values contributes nothing.
std::string EncodeParams(const ParamMap& m);

// Appends the escaped form of `text` (as EncodeParams escapes keys and values) to `out`.
void AppendQueryEscaped(std::string_view text, std::string& out);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_PARAMS_H_
