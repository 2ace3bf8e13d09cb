// Query-string and form-body parameters: decoding into, and encoding from, a map from key to
// the key's values in the order they came. The map holds views: decoding rewrites the text in
// place (an escape is always longer than the byte it stands for), so a decoded body costs no
// more memory than the body itself.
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

#include <forward_list>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scopegate::http {

// Keys in ascending byte order; each key's values in arrival order. Keys and values are views
// into texts that whoever filled the map keeps alive and unchanged.
using ParamMap = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;

// Texts that a ParamMap's views point into when they are not part of a decoded body: the
// elements never move, so views of them stay valid while the container lives. Empty, it
// holds no memory (most requests store no text of their own).
using ParamTexts = std::forward_list<std::string>;

// Decodes `text` in place and appends each value to its key's list in `into`. The keys and
// values added are views into `text`; its bytes outside them are left undefined.
void DecodeParams(std::span<char> text, ParamMap& into);

// Encodes `m`; a key without values contributes nothing.
std::string EncodeParams(const ParamMap& m);

// Appends the escaped form of `text` (as EncodeParams escapes keys and values) to `out`.
void AppendQueryEscaped(std::string_view text, std::string& out);

// The length of the escaped form of `text`.
std::size_t QueryEscapedSize(std::string_view text);

// Writes the escaped form of `text` to `out`, which must have room for
// QueryEscapedSize(text) bytes; gives the end of what it wrote.
char* EscapeQueryInto(std::string_view text, char* out);

// Writes the escaped form of a prefix of `text` to `out`, as much as fits in `room` bytes
// without splitting one byte's escape. Gives the bytes of `text` escaped and the bytes
// written.
std::pair<std::size_t, std::size_t> EscapeQueryPrefix(std::string_view text, char* out,
                                                      std::size_t room);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_PARAMS_H_
