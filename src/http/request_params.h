// RequestParams: the parameters of one request, as the parameter lookup ranks them: for
// each key, the values of a form body first, then those of the URL query string, then the
// fields of a multipart body (file parts are not parameters). A form body that was too
// large, and a multipart body that cannot be decoded, contribute nothing. The lookup never
// fails.
//
// Nothing is decoded until the first lookup, and then everything is decoded once; later
// lookups (authentication's "all_projects", the worker's "query") share the result. Decoding
// copies no value out of a body: a form body is decoded in place and the maps hold views into
// it, into the multipart body, and into this object's copy of the query string, so the
// maps are valid while both this object and the body live.
//
// Thread safety: owned by one request; not safe for concurrent use.
#ifndef SCOPEGATE_HTTP_REQUEST_PARAMS_H_
#define SCOPEGATE_HTTP_REQUEST_PARAMS_H_

#include <string>
#include <string_view>

#include "src/http/params.h"
#include "src/http/request_body.h"

namespace scopegate::http {

class RequestParams {
 public:
  // `raw_query` and `*body` must outlive this object; `body` may be null (no body).
  RequestParams(std::string_view raw_query, RequestBody* body);

  RequestParams(const RequestParams&) = delete;
  RequestParams& operator=(const RequestParams&) = delete;

  // Every parameter, merged in rank order.
  const ParamMap& All();

  // The parameters of the URL query string alone.
  const ParamMap& Url();

  // The first value of `key` in rank order; empty text when there is none.
  std::string_view First(std::string_view key);

  // Frees what the parameters are views into (the decoded query string, multipart texts
  // and the body) for a caller that has copied what it still needs; afterwards there are
  // no parameters, and earlier views must not be used.
  void Release();

 private:
  void Decode();

  std::string_view raw_query_;
  RequestBody* body_;
  bool decoded_ = false;
  std::string url_text_;  // the query string, decoded in place
  ParamTexts texts_;      // multipart field names and decoded values
  ParamMap url_;
  ParamMap merged_;            // filled only when a body contributes
  const ParamMap* all_ = &url_;
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_REQUEST_PARAMS_H_
