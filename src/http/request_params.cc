/*
 * Decodes the query string and body at the first lookup and merges them into one map. All and Url
 * start Decode through decoded_, and First goes through All; all_ points at url_ until a
 * contributing body has filled merged_.
 */
#include "src/http/request_params.h"

#include "src/http/multipart.h"

namespace scopegate::http {
namespace {

void AppendAll(const ParamMap& from, ParamMap& to) {
  for (const auto& [key, values] : from) {
    auto& list = to[key];
    list.insert(list.end(), values.begin(), values.end());
  }
}

}  // namespace

RequestParams::RequestParams(std::string_view raw_query, RequestBody* body)
    : raw_query_(raw_query), body_(body) {}

void RequestParams::Decode() {
  decoded_ = true;
  url_text_ = raw_query_;
  DecodeParams(url_text_, url_);
  if (body_ == nullptr || body_->kind() == RequestBody::Kind::kNone) return;

  auto contents = body_->Contents();
  if (!contents.ok()) return;
  if (body_->kind() == RequestBody::Kind::kForm) {
    // The form goes in before the query: with body a=1 and query a=2, the list for a is 1, 2 and
    // First gives 1.
    DecodeParams(*contents, merged_);
    AppendAll(url_, merged_);
  } else {
    auto fields = DecodeMultipartFields(std::string_view(contents->data(), contents->size()),
                                        body_->boundary(), texts_);
    if (!fields.ok() || fields->empty()) return;
    merged_ = url_;
    AppendAll(*fields, merged_);
  }
  all_ = &merged_;
}

const ParamMap& RequestParams::All() {
  if (!decoded_) Decode();
  return *all_;
}

const ParamMap& RequestParams::Url() {
  if (!decoded_) Decode();
  return url_;
}

void RequestParams::Release() {
  // Keeps a later lookup from decoding raw_query_ again.
  decoded_ = true;
  url_ = {};
  merged_ = {};
  all_ = &url_;
  texts_ = {};
  std::string().swap(url_text_);
  if (body_ != nullptr) body_->Release();
}

std::string_view RequestParams::First(std::string_view key) {
  const ParamMap& all = All();
  auto it = all.find(key);
  if (it == all.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace scopegate::http
