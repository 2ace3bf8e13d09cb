// Argument files: "@path" on the command line stands for the lines of the file at path.
// Each line is one argument, its line end (LF or CR LF) removed; lines that begin with "#"
// are comments and skipped; an empty line is an empty argument.
//
// Thread safety: ReadArgumentFile touches only its arguments and the file.
#ifndef SCOPEGATE_FRAME_ARGUMENT_FILE_H_
#define SCOPEGATE_FRAME_ARGUMENT_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace scopegate {

// The longest line an argument file may hold, line end excluded.
inline constexpr size_t kMaxArgumentLine = 65535;

// What all the argument files of one command line may hold together, so that a file such
// as /dev/urandom, or files that name each other many times over, end in a failure instead
// of exhausting memory.
inline constexpr size_t kMaxArgumentFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxArgumentFileLines = size_t{1} << 16;

// What is left of those limits while one command line is read.
struct ArgumentFileBudget {
  size_t bytes = kMaxArgumentFileBytes;
  size_t lines = kMaxArgumentFileLines;
};

// The arguments held by the file at `path`, charged to `budget`. Failures carry the whole
// message: "failed to open arguments file <quoted path>: <reason>" or
// "failed to read arguments from <quoted path>: <reason>" (a line longer than
// kMaxArgumentLine, a read error, an exhausted budget).
Result<std::vector<std::string>> ReadArgumentFile(std::string_view path,
                                                  ArgumentFileBudget& budget);

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_ARGUMENT_FILE_H_
