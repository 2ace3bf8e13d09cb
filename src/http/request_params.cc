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

namespace {

// Calls `pair(key, value)` for each parameter of the forwarded query, in order.
template <class Pair>
void ForEachForwarded(const ParamMap& url_params, std::string_view scoped_query, Pair pair) {
  static constexpr std::string_view kQuery = "query";
  static constexpr std::string_view kAllProjects = "all_projects";
  bool query_done = false;
  for (const auto& [key, values] : url_params) {
    if (!query_done && key >= kQuery) {
      pair(kQuery, scoped_query);
      query_done = true;
    }
    if (key == kQuery || key == kAllProjects) continue;
    for (std::string_view value : values) pair(key, value);
  }
  if (!query_done) pair(kQuery, scoped_query);
}

}  // namespace

std::string ForwardedQuery(const ParamMap& url_params, std::string_view scoped_query,
                           std::string prefix) {
  std::size_t size = prefix.size();
  ForEachForwarded(url_params, scoped_query, [&size](std::string_view key, std::string_view value) {
    size += QueryEscapedSize(key) + QueryEscapedSize(value) + 2;
  });
  // Written in place once sized, which counted an "&" before the first pair too.
  std::string out = std::move(prefix);
  const std::size_t start = out.size();
  out.resize(size);
  char* at = out.data() + start;
  ForEachForwarded(url_params, scoped_query, [&](std::string_view key, std::string_view value) {
    if (at != out.data() + start) *at++ = '&';
    at = EscapeQueryInto(key, at);
    *at++ = '=';
    at = EscapeQueryInto(value, at);
  });
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> ForwardedPairs(
    const ParamMap& url_params, std::string_view scoped_query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  ForEachForwarded(url_params, scoped_query, [&pairs](std::string_view key, std::string_view value) {
    pairs.emplace_back(key, value);
  });
  return pairs;
}

}  // namespace scopegate::http
