// Feeds arbitrary bytes to every parser of the HTTP face and checks the properties that
// must hold whatever the input: no crash, encodings that decode back to what they encode,
// a forwarded query with exactly one "query" and no "all_projects", and router answers
// of the known shapes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "src/gateway/forwarded_params.h"
#include "src/http/multipart.h"
#include "src/http/params.h"
#include "src/http/request_body.h"
#include "src/http/request_params.h"
#include "src/http/router.h"
#include "src/http/target.h"

namespace {

using namespace scopegate::http;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const Router& TheRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    r->Handle("GET", "/api/v1/query", 0);
    r->Handle("POST", "/api/v1/query", 0);
    r->Handle("GET", "/api/v1/query_range", 1);
    r->Handle("POST", "/api/v1/query_range", 1);
    return r;
  }();
  return *router;
}

void FuzzParams(std::string_view text) {
  std::string decoded(text);
  ParamMap m;
  DecodeParams(decoded, m);
  std::string encoded = EncodeParams(m);
  ParamMap again;
  DecodeParams(encoded, again);
  Check(again == m);

  std::string forwarded_text = scopegate::ForwardedQuery(m, text);
  ParamMap forwarded;
  DecodeParams(forwarded_text, forwarded);
  Check(forwarded.at("query").size() == 1 && forwarded.at("query")[0] == text);
  Check(!forwarded.contains("all_projects"));
}

void FuzzRouting(std::string_view text) {
  auto target = ParseTarget(text);
  if (!target.ok()) return;
  for (std::string_view method : {"GET", "POST", "OPTIONS", "HEAD", "PUT"}) {
    auto routed = TheRouter().Route(method, *target);
    if (const Response* r = std::get_if<Response>(&routed)) {
      Check(r->status == 200 || r->status == 301 || r->status == 307 || r->status == 404 ||
            r->status == 405);
    }
  }
}

void FuzzMultipart(std::string_view data) {
  // First byte: boundary length; then the boundary; then the body.
  if (data.empty()) return;
  const std::size_t n = static_cast<unsigned char>(data[0]) % 16;
  data.remove_prefix(1);
  if (data.size() < n) return;
  const std::string_view boundary = data.substr(0, n);
  const std::string_view body = data.substr(n);
  ParamTexts texts;
  if (auto fields = DecodeMultipartFields(body, boundary, texts); fields.ok()) {
    for (const auto& [name, values] : *fields) {
      Check(!name.empty());
      // Copying reads every byte, so a view left dangling shows under AddressSanitizer.
      for (std::string_view value : values) Check(std::string(value).size() <= body.size());
    }
  }

  RequestBody stored(RequestBody::Kind::kMultipart, std::string(boundary));
  Check(stored.Append(body).ok());
  RequestParams params("query=a", &stored);
  Check(!params.All().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  FuzzParams(data);
  FuzzRouting(data);
  (void)ParseMediaType(data);
  (void)RequestBody::Classify("POST", data);
  FuzzMultipart(data);
  return 0;
}
