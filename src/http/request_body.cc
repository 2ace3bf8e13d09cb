/*
 * Picks what to keep of a request body from its method and content type, then stores the chunks
 * under that choice. ForRequest fixes the kind and boundary; Expect and Append fill one
 * SpillingBody, and Contents hands out its memory or its mapped file. A form over its limit, or a
 * multipart chunk that fails to store, sets unusable_, after which Append only counts bytes and
 * Contents fails.
 */
#include "src/http/request_body.h"

#include <utility>

#include "src/http/multipart.h"

namespace scopegate::http {

RequestBody::Kind RequestBody::Classify(std::string_view method, std::string_view content_type) {
  return ForRequest(method, content_type).kind();
}

RequestBody RequestBody::ForRequest(std::string_view method, std::string_view content_type) {
  const MediaType mt = ParseMediaType(content_type);
  // params_valid is not tested here, so malformed media type parameters do not stop a body from
  // being a form.
  if (method == "POST" && mt.type == "application/x-www-form-urlencoded") {
    return RequestBody(Kind::kForm);
  }
  if (mt.params_valid && mt.type == "multipart/form-data") {
    // An empty boundary can delimit nothing: such a body is dropped like any other.
    auto it = mt.params.find("boundary");
    if (it != mt.params.end() && !it->second.empty()) {
      return RequestBody(Kind::kMultipart, it->second);
    }
  }
  return RequestBody();
}

RequestBody::RequestBody() = default;
RequestBody::RequestBody(Kind kind, std::string boundary)
    : kind_(kind), boundary_(kind == Kind::kMultipart ? std::move(boundary) : std::string()) {}
RequestBody::RequestBody(RequestBody&&) noexcept = default;
RequestBody& RequestBody::operator=(RequestBody&&) noexcept = default;
RequestBody::~RequestBody() = default;

void RequestBody::Expect(std::uint64_t length) {
  const std::uint64_t kept = kind_ == Kind::kForm        ? kMaxFormBytes
                             : kind_ == Kind::kMultipart ? kMaxMultipartMemoryBytes
                                                         : 0;
  // A longer announcement reserves nothing, as such a form would be dropped and such a multipart
  // body moved to its file.
  if (length <= kept) kept_.memory.reserve(length);
}

Status RequestBody::Append(std::string_view chunk) {
  // Counted before the early return, so size() includes dropped bytes.
  size_ += chunk.size();
  if (kind_ == Kind::kNone || unusable_) return Ok{};

  if (kind_ == Kind::kForm) {
    if (size_ > kMaxFormBytes) {
      unusable_ = true;
      kept_ = SpillingBody{};
    } else {
      kept_.memory.append(chunk);
    }
    return Ok{};
  }

  Status written = kept_.Append(chunk, kMaxMultipartMemoryBytes);
  // The failure is returned once; later chunks leave at the unusable_ test with Ok.
  if (!written.ok()) {
    unusable_ = true;
    kept_ = SpillingBody{};
  }
  return written;
}

void RequestBody::Release() {
  // Moved out and dropped: a string assigned an empty one would keep its block.
  SpillingBody gone = std::exchange(kept_, SpillingBody());
}

Result<std::span<char>> RequestBody::Contents() {
  if (kind_ == Kind::kNone) return std::span<char>();
  if (unusable_) {
    return Failure{kind_ == Kind::kForm ? "request body too large"
                                        : "request body could not be stored"};
  }
  if (!kept_.file) return std::span<char>(kept_.memory);
  return kept_.file.Map();
}

}  // namespace scopegate::http
