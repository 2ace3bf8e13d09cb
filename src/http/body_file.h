// BodyFile: a body kept in an unnamed temporary file (O_TMPFILE in $TMPDIR, else /tmp) rather
// than in memory, so that a large body costs disk, not memory, and no crash can leave the file
// behind. SpillingBody: a body that stays in memory up to a threshold and moves whole to a
// BodyFile beyond it.
//
// Thread safety: a BodyFile is owned by one request at a time; not safe for concurrent use.
#ifndef SCOPEGATE_HTTP_BODY_FILE_H_
#define SCOPEGATE_HTTP_BODY_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/common/result.h"

namespace scopegate::http {

// An unnamed file in $TMPDIR (else /tmp), open for reading and writing; a file system without
// O_TMPFILE gets a named file that is unlinked at once.
Result<int> OpenTemporaryFile();

class BodyFile {
 public:
  // No file: holds nothing.
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  BodyFile(BodyFile&& other) noexcept;
  BodyFile& operator=(BodyFile&& other) noexcept;
  ~BodyFile();

  // A new, empty file.
  static Result<BodyFile> Create();

  explicit operator bool() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

  // Requires a file. Appends `data` at the end.
  Status Append(std::string_view data);

  // Requires a file. Reads up to `n` bytes from `offset` into `out`; gives how many were read
  // (0 at the end).
  Result<std::size_t> ReadAt(std::uint64_t offset, char* out, std::size_t n) const;

  // Requires a non-empty file and no Append after it. The whole file mapped privately (the
  // caller may change the bytes; changes never reach the file), valid while this object, or
  // the one it is moved to, lives.
  Result<std::span<char>> Map();

 private:
  void Release();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
};

// Appended bytes stay in `memory` while they total at most `spill_above` bytes (0: always);
// one byte more moves them all to `file`, where the later ones follow.
struct SpillingBody {
  std::string memory;
  BodyFile file;

  std::uint64_t size() const { return file ? file.size() : memory.size(); }
  // Fails only when the temporary file cannot be created or written.
  Status Append(std::string_view data, std::size_t spill_above);
};

}  // namespace scopegate::http

#endif  // SCOPEGATE_HTTP_BODY_FILE_H_
