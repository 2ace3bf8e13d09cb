/*
 * Moves URL text to the heap and parses it there, so the stored view refers to bytes the object
 * keeps.
 */
#include "src/http/client/request_url.h"

#include <utility>

#include <boost/url/parse.hpp>

namespace scopegate::http {

RequestUrl::RequestUrl(boost::urls::url_view u) {
  auto taken = Take(std::string(u.buffer()));
  // On failure the object stays empty.
  if (taken.ok()) *this = std::move(*taken);
}

Result<RequestUrl> RequestUrl::Take(std::string text) {
  RequestUrl u;
  u.text_ = std::make_shared<const std::string>(std::move(text));
  auto parsed = boost::urls::parse_uri(*u.text_);
  if (!parsed) return Failure{parsed.error().message()};
  u.view_ = *parsed;
  return u;
}

}  // namespace scopegate::http
