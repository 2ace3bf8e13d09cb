// RequestBody: what the HTTP server keeps of one request body for the parameter lookup.
//
// Only two kinds of body carry parameters. A form body (POST with media type
// application/x-www-form-urlencoded) is kept in memory up to 10 MiB (10,485,760 bytes);
// one byte more and it is marked too large and contributes nothing, while the server keeps
// draining it. A multipart/form-data body (any method, as Go parses one on any request)
// is kept in memory up to 32 MiB (33,554,432 bytes); beyond that the whole body moves to
// an unnamed temporary file (O_TMPFILE in $TMPDIR, else /tmp) that no crash can leave
// behind, and is parsed from there. Every other body is dropped as it arrives.
//
// The temporary file and any mapping of it are released when the RequestBody is destroyed,
// i.e. when the server has finished the request's answer.
//
// Thread safety: owned by one request; not safe for concurrent use.
#ifndef SCOPEGATE_HTTP_REQUEST_BODY_H_
#define SCOPEGATE_HTTP_REQUEST_BODY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/http/body_file.h"

namespace scopegate::http {

class RequestBody {
 public:
  enum class Kind { kNone, kForm, kMultipart };

  static constexpr std::uint64_t kMaxFormBytes = 10 << 20;
  static constexpr std::uint64_t kMaxMultipartMemoryBytes = 32 << 20;

  // The kind of body a request with this method and Content-Type value carries. Form: POST
  // only, media type compared without letter case, parameters ignored. Multipart: media type
  // multipart/form-data with well-formed parameters including a non-empty boundary.
  static Kind Classify(std::string_view method, std::string_view content_type);

  // Classify plus the boundary: the body store for a request with this method and
  // Content-Type value.
  static RequestBody ForRequest(std::string_view method, std::string_view content_type);

  // A store that drops everything.
  RequestBody();
  // `boundary` is the multipart boundary, used only for kMultipart.
  explicit RequestBody(Kind kind, std::string boundary = {});

  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  RequestBody(RequestBody&&) noexcept;
  RequestBody& operator=(RequestBody&&) noexcept;
  ~RequestBody();

  Kind kind() const { return kind_; }
  const std::string& boundary() const { return boundary_; }
  // Bytes appended so far, kept or not.
  std::uint64_t size() const { return size_; }
  // True once a multipart body has moved to its temporary file.
  bool spilled() const { return static_cast<bool>(kept_.file); }

  // Makes room in memory for a body announced as `length` bytes long (as far as this kind
  // keeps in memory), so that the kept bytes are not copied as they grow. Must be called
  // before the first Append.
  void Expect(std::uint64_t length);

  // Takes the next chunk of the body. Fails only when the temporary file cannot be created
  // or written; the body then contributes nothing and later chunks are dropped, so the
  // server may go on draining. Must not be called after Contents().
  Status Append(std::string_view chunk);

  // The kept bytes, valid while this object lives: the form text, or the whole multipart
  // body (mapped from its file when spilled, privately: changes never reach the file). The
  // caller may rewrite them in place, as a form is decoded. Fails when the form was too
  // large, when the temporary file failed, or when the file cannot be mapped; for kNone
  // gives no bytes.
  Result<std::span<char>> Contents();

  // Frees the kept bytes, the temporary file and its mapping at once, rather than when this
  // object goes; afterwards Contents gives no bytes. size() still tells what arrived.
  void Release();

 private:
  Kind kind_ = Kind::kNone;
  std::string boundary_;
  std::uint64_t size_ = 0;
  SpillingBody kept_;
  bool unusable_ = false;  // too large (form) or failed storage (multipart)
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_REQUEST_BODY_H_
