#include "src/http/request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "src/http/body_file.h"
#include "src/http/multipart.h"

namespace scopegate::http {

// The temporary file of a spilled multipart body and its mapping, released together.
struct RequestBody::Spill {
  int fd = -1;
  void* map = MAP_FAILED;
  std::size_t map_size = 0;

  ~Spill() {
    if (map != MAP_FAILED) ::munmap(map, map_size);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

Failure ErrnoFailure(std::string_view what) {
  return Failure{std::string(what) + ": " + std::strerror(errno)};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write temporary file");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace

RequestBody::Kind RequestBody::Classify(std::string_view method, std::string_view content_type) {
  return ForRequest(method, content_type).kind();
}

RequestBody RequestBody::ForRequest(std::string_view method, std::string_view content_type) {
  const MediaType mt = ParseMediaType(content_type);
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

bool RequestBody::spilled() const { return spill_ != nullptr; }

void RequestBody::Expect(std::uint64_t length) {
  const std::uint64_t kept = kind_ == Kind::kForm        ? kMaxFormBytes
                             : kind_ == Kind::kMultipart ? kMaxMultipartMemoryBytes
                                                         : 0;
  if (length <= kept) memory_.reserve(length);
}

Status RequestBody::Append(std::string_view chunk) {
  size_ += chunk.size();
  if (kind_ == Kind::kNone || unusable_) return Ok{};

  if (kind_ == Kind::kForm) {
    if (size_ > kMaxFormBytes) {
      unusable_ = true;
      std::string().swap(memory_);
    } else {
      memory_.append(chunk);
    }
    return Ok{};
  }

  Status written = Ok{};
  if (spill_ != nullptr) {
    written = WriteAll(spill_->fd, chunk);
  } else if (size_ <= kMaxMultipartMemoryBytes) {
    memory_.append(chunk);
  } else {
    written = SpillToFile();
    if (written.ok()) written = WriteAll(spill_->fd, chunk);
  }
  if (!written.ok()) {
    unusable_ = true;
    spill_.reset();
    std::string().swap(memory_);
  }
  return written;
}

Status RequestBody::SpillToFile() {
  auto fd = OpenTemporaryFile();
  if (!fd.ok()) return fd.failure();
  spill_ = std::make_unique<Spill>();
  spill_->fd = *fd;
  Status s = WriteAll(spill_->fd, memory_);
  std::string().swap(memory_);
  return s;
}

Result<std::span<char>> RequestBody::Contents() {
  if (kind_ == Kind::kNone) return std::span<char>();
  if (unusable_) {
    return Failure{kind_ == Kind::kForm ? "request body too large"
                                        : "request body could not be stored"};
  }
  if (spill_ == nullptr) return std::span<char>(memory_);
  if (spill_->map == MAP_FAILED) {
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, spill_->fd, 0);
    if (map == MAP_FAILED) return ErrnoFailure("map temporary file");
    spill_->map = map;
    spill_->map_size = size_;
  }
  return std::span<char>(static_cast<char*>(spill_->map), spill_->map_size);
}

}  // namespace scopegate::http
