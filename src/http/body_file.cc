/*
 * Keeps bytes in an unnamed temporary file and lets a growing body move there from memory.
 * BodyFile owns the descriptor and its mapping; size_ serves as both write position and mapped
 * length. SpillingBody::Append creates the file at the first overflow and copies the held bytes
 * before the new ones, so their order survives.
 */
#include "src/http/body_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace scopegate::http {

namespace {

Failure ErrnoFailure(std::string_view what) {
  return Failure{std::string(what) + ": " + std::strerror(errno)};
}

}  // namespace

Result<int> OpenTemporaryFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors can mean that O_TMPFILE is unsupported, so a named file is tried; others, such as
  // EACCES, fail at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return ErrnoFailure("open temporary file in " + dir);
  }
  std::string name = dir + "/scopegate-body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoFailure("create temporary file in " + dir);
  ::unlink(name.c_str());
  return fd;
}

BodyFile::BodyFile(BodyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)) {}

BodyFile& BodyFile::operator=(BodyFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

BodyFile::~BodyFile() { Release(); }

void BodyFile::Release() {
  // munmap needs the length that Map used, so size_ must not have changed since.
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Result<BodyFile> BodyFile::Create() {
  auto fd = OpenTemporaryFile();
  if (!fd.ok()) return fd.failure();
  BodyFile f;
  f.fd_ = *fd;
  return f;
}

Status BodyFile::Append(std::string_view data) {
  while (!data.empty()) {
    // Writing at size_ lets a short write simply advance it and loop for the rest.
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure("write temporary file");
    }
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<std::size_t> BodyFile::ReadAt(std::uint64_t offset, char* out, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return ErrnoFailure("read temporary file");
  }
}

Result<std::span<char>> BodyFile::Map() {
  if (map_ == nullptr) {
    // Later calls return this same mapping, changes included.
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return ErrnoFailure("map temporary file");
    map_ = map;
  }
  return std::span<char>(static_cast<char*>(map_), size_);
}

Status SpillingBody::Append(std::string_view data, std::size_t spill_above) {
  if (!file) {
    // The minimum keeps the unsigned subtraction from wrapping. With a threshold of 10 and 8 bytes
    // held, 2 more stay, but 3 send all 11 to the file.
    if (spill_above == 0 || data.size() <= spill_above - std::min(memory.size(), spill_above)) {
      memory.append(data.data(), data.size());
      return Ok{};
    }
    auto created = BodyFile::Create();
    if (!created.ok()) return created.failure();
    file = std::move(*created);
    Status moved = file.Append(memory);
    // Swapping frees the buffer; clear() would keep its capacity.
    std::string().swap(memory);
    if (!moved.ok()) return moved;
  }
  return file.Append(data);
}

}  // namespace scopegate::http
