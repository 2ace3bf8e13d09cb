// Multipart form data (RFC 7578) and the MIME media-type syntax it rests on, read the way
// Go's mime and mime/multipart packages read them.
//
// A multipart/form-data body is a preamble, parts opened by "--boundary" delimiter lines
// and a closing "--boundary--" line. Lines end in CRLF; a body whose first delimiter line
// ends in a bare LF is read in LF mode throughout. Each part has a MIME header block; its
// Content-Disposition "form-data" with a name= parameter makes it a form entry, and a
// non-empty filename= makes that entry a file. A part with Content-Transfer-Encoding
// "quoted-printable" is decoded.
//
// Limits (those of Go's ReadForm with 32 MiB of memory): at most 1000 parts; field values,
// part names and per-entry overheads share a budget of 32 MiB + 10 MiB; a part's header
// block is charged against that budget and holds at most 10,000 lines; file contents are
// not limited. Any breach, and any syntax error, fails the whole body.
//
// Thread safety: pure functions.
#ifndef SCOPEGATE_HTTP_MULTIPART_H_
#define SCOPEGATE_HTTP_MULTIPART_H_

#include <map>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/http/params.h"

namespace scopegate::http {

// A parsed media type or disposition value: `type; name=value; ...`.
struct MediaType {
  // Lower-cased "type/subtype" (or a lone token such as "form-data"); empty when the type
  // is malformed or a parameter name repeats with another value.
  std::string type;
  // Lower-cased names to values (quoted strings unquoted, RFC 2231 forms joined and
  // decoded); empty when `params_valid` is false.
  std::map<std::string, std::string> params;
  // False when some parameter is malformed; `type` may still be set then.
  bool params_valid = false;
};

// Parses a Content-Type or Content-Disposition value. Never fails: see the fields.
MediaType ParseMediaType(std::string_view value);

// Gives the non-file fields of the multipart/form-data `body` delimited by `boundary`, each
// name with its values in body order. A value is a view into `body` unless it had to be
// decoded (quoted-printable); such values and the names are kept in `texts`. Fails on any
// syntax error or breached limit.
Result<ParamMap> DecodeMultipartFields(std::string_view body, std::string_view boundary,
                                       ParamTexts& texts);

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_MULTIPART_H_
